// What the application's tests share: the installed application in a private mount namespace,
// listeners that misbehave on purpose at a service socket, and the real systemctl.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/installed_app.hpp"
#include "tests/support/process.hpp"
#include "tests/support/requirements.hpp"

namespace kvib::test {

using fixture::Outcome;

// Enters a private mount namespace with the application installed (installed_app.hpp); /run is
// left writable by every user so that a test can play another user's listener. Answers an empty
// text, or why not.
std::string enter_installed_namespace();

// Tests that run in that namespace: each test gets a fresh one (units installed, not enabled).
// Without root or mount namespaces they skip; a namespace that cannot be made fails them.
class InstalledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVIB_SKIP_UNLESS(fixture::Need::root, fixture::Need::mount_namespace);
    ASSERT_EQ(enter_installed_namespace(), "");
  }
};

// zelkor_kvib_test_listener at /run/<service>.sock, as root or as uid 65534; killed when dropped.
class Listener {
 public:
  Listener(const std::string& service, const std::vector<std::string>& mode, bool as_nobody = false);
  ~Listener() { stop(); }
  // Kills it and answers what it printed.
  Outcome stop();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  fixture::Child child_;
  Outcome outcome_;
  bool stopped_ = false;
};

// The real systemctl with `args`.
using fixture::systemctl;
// The first line `systemctl is-enabled` prints for the helper's socket unit.
std::string unit_state();

}  // namespace kvib::test
