#include "app/env_check.hpp"

namespace kvib::env_check {

EnvCheck env_check() { return EnvCheck{}; }
std::string to_json_compact(const EnvCheck&) { return "{}"; }
std::string to_json_pretty(const EnvCheck&) { return "{}"; }

}  // namespace kvib::env_check
