// Reads one JSON string per line and prints, per line, how our parser reads it: a JSON object
// with its href, hostname and pathname, or with the failure reason.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/url.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json out;
    try {
      const auto input = nlohmann::json::parse(line).get<std::string>();
      if (auto u = kvib::url::parse(input)) {
        out = {{"href", u->href()}, {"hostname", u->hostname()}, {"pathname", u->path()}};
      } else {
        out = {{"failure", u.error()}};
      }
    } catch (const nlohmann::json::exception& e) {
      out = {{"bad_line", e.what()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
}
