// The helper's service as its unit starts it (real writes under purchaser rules, the live disk
// list), except that a question to polkit counts as no after `consent_bound` in place of ten
// minutes: for the test of that bound. The helper program itself has no way to change it.
#include <chrono>
#include <string>
#include <vector>

#include "helper/linux_service.hpp"
#include "helper/program.hpp"

namespace {

constexpr std::chrono::seconds consent_bound{3};

}  // namespace

int main(int, char** argv) {
  kvib::linux_service::Roots roots;
  roots.consent_timeout = consent_bound;
  const std::vector<std::string> args{argv[0], "--listen-xpc", "--allow-real-write", "--purchaser"};
  return kvib::helper_program::run(args, roots);
}
