// Reads one JSON array [input, base-or-null] per line and prints the parse of each as one
// JSON line with the fields of Node's URL ({"ok":false} when it is not a URL). Used by
// url_differential.cjs to compare our parser with Node's.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url.hpp"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto row = nlohmann::json::parse(line);
    nlohmann::json out = {{"ok", false}};
    std::optional<qel::Url> base;
    bool base_ok = true;
    if (!row.at(1).is_null()) {
      base = qel::parse_url(row.at(1).get<std::string>());
      base_ok = base.has_value();
    }
    auto url = base_ok ? qel::parse_url(row.at(0).get<std::string>(), base ? &*base : nullptr) : std::nullopt;
    if (url) {
      auto prefixed = [](const std::optional<std::string>& v, const char* prefix) {
        return (v && !v->empty()) ? prefix + *v : std::string();
      };
      out = {{"ok", true},
             {"href", url->href()},
             {"protocol", url->scheme + ":"},
             {"username", url->username},
             {"password", url->password},
             {"hostname", url->host.value_or("")},
             {"port", url->port ? std::to_string(*url->port) : ""},
             {"pathname", url->path},
             {"search", prefixed(url->query, "?")},
             {"hash", prefixed(url->fragment, "#")},
             {"origin", url->origin()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
