/*
 * Finds the inline scripts of a page, turns script text into hash sources and joins these to a
 * base policy; separately, it rewrites the site origin named in a page's meta tags. HTML is
 * searched in a lower-cased copy while text is cut from the original at the same offsets, so both
 * must keep equal lengths. Nothing is shared between calls. Hosts are inserted as given, so
 * is_policy_host has to pass before base_policy or with_site_origin is called.
 */
#include "context/page_hashes.hpp"

#include "core/private_file.hpp"
#include "platform/sha256.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace qel::context {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// The quoted value of attribute `name` inside one lower-cased tag's text, if present.
std::optional<Span> attribute_value(std::string_view tag, std::string_view name) {
  // A match counts only after whitespace, so in ` data-name="a" name="b"` the first "name" is
  // skipped because '-' precedes it.
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    size_t i = at + name.size();
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
    // An unquoted value is passed over and the search goes on, while a quote that never closes
    // ends the lookup.
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const size_t close = tag.find(tag[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // Offsets are relative to `tag` and exclude the quotes; with_site_origin adds after_name to
    // reach the document.
    return Span{i + 1, close};
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skipping the LF of a pair keeps CR LF from becoming two line ends: "a\r\nb\rc" gives
      // "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string script_hash_source(std::string_view script_text) {
  // The browser hashes the text after its parser has normalised line ends, so hashing raw CR LF
  // would give a digest that never matches and the script would be blocked.
  const std::string text = normalize_line_ends(script_text);
  platform::Sha256Digest sha;
  sha.update(text);
  const auto digest = sha.finish();
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

bool is_script_key(std::string_view key) {
  const std::string k = ascii_lower_case(key);
  return ends_with(k, ".js") || ends_with(k, ".mjs");
}

bool is_html_key(std::string_view key) {
  const std::string k = ascii_lower_case(key);
  return ends_with(k, ".html") || ends_with(k, ".htm");
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = ascii_lower_case(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const size_t after_name = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) &&
        low[after_name] != '>' && low[after_name] != '/') {
      pos = after_name;
      continue;
    }
    const size_t tag_end = low.find('>', after_name);
    // A tag or element left open ends the scan; bodies found before it are still returned.
    if (tag_end == std::string::npos) break;
    const std::string_view attrs = std::string_view(low).substr(after_name, tag_end - after_name);
    const size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t at = attrs.find("src"); at != std::string_view::npos; at = attrs.find("src", at + 3)) {
      // The same whitespace rule as in attribute_value keeps "data-src=" from counting as src, but
      // here an unquoted value counts too.
      const bool starts = at == 0 || std::isspace(static_cast<unsigned char>(attrs[at - 1]));
      size_t next = at + 3;
      while (next < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[next]))) ++next;
      if (starts && next < attrs.size() && attrs[next] == '=') has_src = true;
    }
    // Cut from `html`, since lower-casing would change the hash. For "<script>a</script>" tag_end
    // is 7 and close is 9, so one byte at 8 is taken. An empty body is kept as an empty string.
    if (!has_src) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

bool is_policy_host(std::string_view host) {
  // The length limit covers the whole text, port included.
  if (host.empty() || host.size() > 253) return false;
  size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  }
  if (colon != std::string_view::npos) {
    // Everything after the first colon is the port, so "a:1:2" fails on its second colon and "a:"
    // fails as empty.
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

std::string base_policy(std::string_view site_host) {
  // A space or ';' in the host would start another source or directive here.
  const std::string site = "https://" + std::string(site_host);
  // No loopback in connect-src: the pages reach local services only through the native side.
  return "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; "
         "form-action 'none'; img-src 'self' file: data: " +
         site + "; style-src 'self' 'unsafe-inline'; media-src 'self' file: data:; connect-src 'self' " + site;
}

std::optional<std::string> with_site_origin(std::string_view html, std::string_view site_host) {
  const std::string low = ascii_lower_case(html);
  const std::string origin = "https://" + std::string(site_host);
  std::string out;
  // End of the part of `html` already copied or replaced; text between edits is carried over
  // unchanged from here.
  size_t copied = 0;
  bool found = false;
  size_t pos = 0;
  while ((pos = low.find("<meta", pos)) != std::string::npos) {
    const size_t after_name = pos + 5;
    const size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    // Advanced before the checks below, so each `continue` moves on to the next tag.
    pos = tag_end + 1;
    if (after_name >= low.size() || !std::isspace(static_cast<unsigned char>(low[after_name]))) continue;
    const std::string_view tag = std::string_view(low).substr(after_name, tag_end - after_name);
    const auto name = attribute_value(tag, "name");
    if (!name || tag.substr(name->begin, name->end - name->begin) != "qel-site-origin") continue;
    const auto content = attribute_value(tag, "content");
    // One matching tag without a quoted content gives up the whole result, even if earlier tags
    // were already rewritten.
    if (!content) return std::nullopt;
    out.append(html.substr(copied, after_name + content->begin - copied));
    out += origin;
    copied = after_name + content->end;
    found = true;
  }
  if (!found) return std::nullopt;
  out.append(html.substr(copied));
  return out;
}

std::string page_policy(std::string_view base, const std::vector<std::string>& hash_sources) {
  std::string out(base);
  // Scripts get their own directive because default-src would otherwise govern them, without the
  // hashes. The entries must already carry their single quotes, as script_hash_source returns
  // them.
  out += "; script-src 'self'";
  for (const auto& h : hash_sources) {
    out += ' ';
    out += h;
  }
  return out;
}

}  // namespace qel::context
