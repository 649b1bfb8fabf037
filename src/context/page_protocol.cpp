/*
 * Turns a request path into a complete answer: the path is resolved to a table key, the asset is
 * decoded, and the headers follow from the key. Paths that match nothing fall back to the index
 * page, so a 404 arises only when that is absent too. The table is only read.
 */
#include "context/page_protocol.hpp"

#include <algorithm>
#include <cctype>

#include "context/page_hashes.hpp"
#include "core/ascii.hpp"
#include "core/url.hpp"

namespace qel::context {

std::string resolve_page_key(const PageTable& table, std::string_view path) {
  // Without either mark both finds give npos and the whole path stays. The cut comes before
  // decoding, so an encoded "%3F" remains part of the name.
  path = path.substr(0, std::min(path.find('?'), path.find('#')));
  std::string p = percent_decode(path);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  const std::string key = "/" + p;
  // The first hit wins: "/help?x=1" tries "/help", "/help.html", "/help/index.html" and then
  // "/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate)) return candidate;
  }
  return {};
}

std::string mime_for_key(std::string_view key) {
  std::string ext;
  const size_t slash = key.rfind('/');
  const size_t dot = key.rfind('.');
  // A dot in a directory name is no extension: "/v1.2/LICENSE" leaves `ext` empty and is served as
  // plain text.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = ascii_lower_case(key.substr(dot + 1));
  }
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"wav", "audio/wav"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  // Licence texts and other extension-less notes are plain text.
  return ext.empty() ? "text/plain; charset=utf-8" : "application/octet-stream";
}

PageAnswer answer_page_request(const PageTable& table, std::string_view path) {
  PageAnswer a;
  a.key = resolve_page_key(table, path);
  const AssetEntry* entry = a.key.empty() ? nullptr : table.find(a.key);
  if (!entry) {
    a.status = 404;
    a.mime = "text/plain; charset=utf-8";
    a.headers.emplace_back("Content-Type", a.mime);
    return a;
  }
  auto bytes = decode_asset(*entry);
  // A failed decode still yields an answer, with the error text as its body and no policy header.
  if (!bytes) {
    a.status = 500;
    a.mime = "text/plain; charset=utf-8";
    a.headers.emplace_back("Content-Type", a.mime);
    a.body = bytes.error();
    return a;
  }
  a.body = std::move(*bytes);
  a.mime = mime_for_key(a.key);
  a.headers.emplace_back("Content-Type", a.mime);
  if (is_html_key(a.key)) {
    // A policy stored for this page takes precedence; otherwise one is assembled from the table's
    // base policy and all its script hashes. The lookup uses the resolved key, so a fallback to
    // the index page gets that page's policy.
    if (const PagePolicy* p = table.policy_for(a.key)) {
      a.headers.emplace_back("Content-Security-Policy", std::string(p->policy));
    } else {
      std::vector<std::string> hashes;
      for (const auto& h : table.script_hashes) hashes.emplace_back(h.source);
      a.headers.emplace_back("Content-Security-Policy", page_policy(table.base_policy, hashes));
    }
  }
  return a;
}

}  // namespace qel::context
