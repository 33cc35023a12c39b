// Window tests that fail say why: at a test's first failure, every window harness alive then
// prints how its application ended and the last lines of its logs (webdriver.hpp), whether or
// not the logs are kept.
#pragma once

namespace kvib::webdriver {

// Installs the gtest listener that does so; once is enough, more calls change nothing. Call
// before RUN_ALL_TESTS or from a test environment's SetUp.
void report_window_test_failures();

}  // namespace kvib::webdriver
