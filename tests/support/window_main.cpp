// The main of the window test programs. The test process goes into private network and mount
// namespaces of its own, which the display, the driver and the window inherit: the driver's port
// is nobody else's, the page can only come from the program itself, and the helper is as an
// installation without the package, or one whose helper was disabled, has it (units installed,
// not enabled, no service listening), whatever this machine's own units and services are. Before all that the program is contained
// (contain.hpp): the display, the driver, the window and its WebKit processes end with it.
// Exit 77 (ctest's skip) without root or namespaces.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/contain.hpp"
#include "tests/support/installed_app.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/requirements.hpp"
#include "tests/support/webdriver.hpp"
#include "tests/support/window_failures.hpp"

int main(int argc, char** argv) {
  kvib::fixture::contain_test_program();
  ::testing::InitGoogleTest(&argc, argv);
  using kvib::fixture::Need;
  if (auto why = kvib::fixture::lacking({Need::root, Need::mount_namespace, Need::network_namespace}); !why.empty()) {
    std::fprintf(stderr, "window tests skipped: %s\n", why.c_str());
    return 77;
  }
  if (auto network = kvib::webdriver::enter_private_network(); !network) {
    std::fprintf(stderr, "window tests: %s\n", network.error().c_str());
    return 1;
  }
  for (auto* step : {+[] { return kvib::fixture::enter_private_mount_namespace(); },
                     +[] { return kvib::fixture::install_application(kvib::fixture::this_build()); }}) {
    if (auto why = step(); !why.empty()) {
      std::fprintf(stderr, "window tests: %s\n", why.c_str());
      return 1;
    }
  }
  kvib::webdriver::report_window_test_failures();
  return RUN_ALL_TESTS();
}
