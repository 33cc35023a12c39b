// `--confirm-gate` as the application's entry runs it, which then reports on standard error the
// peak resident size of its own process ("VmHWM:" of /proc/self/status), for the test that
// measures what a huge manifest costs the mode.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/modes.hpp"

namespace {

void report_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int main() {
  std::atexit(report_peak);
  kvib::run_confirm_gate();
}
