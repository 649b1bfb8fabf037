#pragma once
// The answer to a request for the pages' origin: the same logic serves the desktop window's
// custom scheme and the page host's HTTP listener.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/assets.hpp"

namespace qel::context {

struct PageAnswer {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
  std::string body;
  std::string key;  // the table row that answered
};

// The table key that serves `path` (a request path, optionally with "?query" or "#fragment"):
// the path itself, then path + ".html", then path + "/index.html", then "/index.html".
// Empty when not even the page shell exists.
std::string resolve_page_key(const PageTable& table, std::string_view path);

// Content type by file extension.
std::string mime_for_key(std::string_view key);

// Serves one request. HTML answers carry the page's Content-Security-Policy header.
PageAnswer answer_page_request(const PageTable& table, std::string_view path);
inline PageAnswer answer_page_request(std::string_view path) { return answer_page_request(embedded_pages(), path); }

}  // namespace qel::context
