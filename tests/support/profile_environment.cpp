/*
 * Saves and clears the profile variables when built and restores them when destroyed; both ends
 * walk variables(), so each lab switch is covered at both.
 */
#include "tests/support/profile_environment.hpp"

#include <cstdlib>

#include "core/profile.hpp"

namespace kvib::fixture {

std::vector<std::string> ProfileEnvironment::variables() {
  std::vector<std::string> names{"KVIB_PROFILE", "KVIB_LAB_MODE"};
  for (const auto& s : catalog::lab_switches) names.emplace_back(s.variable);
  return names;
}

ProfileEnvironment::ProfileEnvironment() {
  for (const auto& name : variables()) {
    if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
    ::unsetenv(name.c_str());
  }
}

ProfileEnvironment::~ProfileEnvironment() {
  for (const auto& name : variables()) {
    ::unsetenv(name.c_str());
    // It is unset first, so a variable the test set but the process lacked ends up unset again.
    if (auto it = saved_.find(name); it != saved_.end()) ::setenv(name.c_str(), it->second.c_str(), 1);
  }
}

}  // namespace kvib::fixture
