// The helper program with the whole of its command line, except that a service handed its socket
// by systemd ends after KVIB_TEST_IDLE_SECONDS without work in place of thirty seconds: for the
// tests of the idle end. The helper program itself has no way to change it.
#include <chrono>
#include <string>
#include <vector>

#include "helper/linux_service.hpp"
#include "helper/program.hpp"

int main(int argc, char** argv) {
  kvib::linux_service::Roots roots;
  roots.idle_timeout = std::chrono::seconds(KVIB_TEST_IDLE_SECONDS);
  const std::vector<std::string> args(argv, argv + argc);
  return kvib::helper_program::run(args, roots);
}
