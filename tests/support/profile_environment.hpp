// The run profile is read from the live environment on every call, so tests that set it must
// start from a clean one and leave the process as they found it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kvib::fixture {

// Clears KVIB_PROFILE, KVIB_LAB_MODE and every lab-switch variable while it lives, then puts
// back what the process had.
class ProfileEnvironment {
 public:
  ProfileEnvironment();
  ~ProfileEnvironment();
  ProfileEnvironment(const ProfileEnvironment&) = delete;
  ProfileEnvironment& operator=(const ProfileEnvironment&) = delete;

  // The variables it clears.
  static std::vector<std::string> variables();

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace kvib::fixture
