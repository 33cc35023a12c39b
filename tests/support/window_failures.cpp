#include "tests/support/window_failures.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/webdriver.hpp"

namespace kvib::webdriver {

namespace {

// gtest holds its own lock while it tells of a failure, so the test's name is taken at its start.
class ReportWindows : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    test_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { test_ = "the set-up or tear-down of a test suite"; }
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.failed()) Harness::each_alive([&](Harness& h) { h.report_failure(test_); });
  }
  std::string test_ = "the set-up of the test program";
};

}  // namespace

void report_window_test_failures() {
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ReportWindows);
    return true;
  }();
  (void)installed;
}

}  // namespace kvib::webdriver
