// The page tests run in a network namespace of their own: the window's page can only come from
// the program itself, and the driver's port is nobody else's.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/webdriver.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto network = kvib::webdriver::enter_private_network(); !network) {
    std::fprintf(stderr, "page tests: %s\n", network.error().c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
