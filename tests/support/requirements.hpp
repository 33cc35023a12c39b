// What a test may find missing on a machine and skip for: root and kernel features. Everything
// else a test needs (programs that scripts/setup installs, mounts, servers) it sets up itself,
// and a failure to do so fails the test with the reason.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kvib::fixture {

enum class Need { root, mount_namespace, network_namespace, loop_devices };

// Why this machine cannot give `needs`, or an empty text when it can.
std::string lacking(std::initializer_list<Need> needs);

}  // namespace kvib::fixture

// Skips the current test, saying why, when the machine lacks one of the needs.
#define KVIB_SKIP_UNLESS(...)                                                          \
  if (const std::string kvib_lacking = ::kvib::fixture::lacking({__VA_ARGS__});       \
      !kvib_lacking.empty())                                                           \
  GTEST_SKIP() << kvib_lacking
