#pragma once
// URL parsing by the WHATWG URL rules (the ones browsers and Node's URL use): schemes and
// ASCII hosts lower-cased, international hosts converted to ASCII (IDNA), default ports
// dropped, dot segments resolved, relative references resolved against a base.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::optional<std::string> host;      // serialised host: "example.com", "1.2.3.4", "[::1]", or "" (file)
  std::optional<std::uint16_t> port;    // absent when none or equal to the scheme's default
  std::string path;                     // serialised path ("/a/b"), or the opaque path of e.g. "mailto:x"
  std::optional<std::string> query;     // without the leading "?"
  std::optional<std::string> fragment;  // without the leading "#"
  bool opaque_path = false;

  bool is_special() const;
  // The whole URL as serialised text (Node's `href`).
  std::string href() const;
  // "scheme://host[:port]" for http(s)/ws(s)/ftp (and a blob URL of one), "null" otherwise.
  std::string origin() const;
  // "host" or "host:port".
  std::string host_port() const;
  // Path plus "?query" when there is a query (what goes on the request line).
  std::string path_and_query() const;
  // The port in use: the explicit one or the scheme's default (0 when unknown).
  std::uint16_t effective_port() const;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when given.
// Returns nothing when the input is not a valid URL.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Each "%" with two hex digits after it becomes the byte they give; every other byte, a "%"
// without two hex digits included, stays as it is.
std::string percent_decode(std::string_view text);

// Decodes an application/x-www-form-urlencoded text into name/value pairs ("+" is a blank,
// percent escapes decoded, invalid UTF-8 replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace qel
