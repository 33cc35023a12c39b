#include "tests/support/process.hpp"

#include <utility>

namespace kvib::fixture {

Outcome Child::finish() {
  if (!process_) return Outcome{-1, "", start_error_};
  auto r = process_->finish();
  const int status = r.signal ? 128 + r.signal : r.exit_code;
  return Outcome{status, std::move(r.out), std::move(r.err)};
}

Child start_program(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& env, std::string_view input) {
  auto child = linux::start_program(program, args, {.environment = env, .input = std::string(input), .search_path = true, .output_limit = std::nullopt});
  if (!child) return Child("cannot start " + program + ": " + child.error().message());
  return Child(std::move(*child));
}

Outcome run(const std::vector<std::string>& args) {
  if (args.empty()) return Outcome{-1, "", "nothing to run"};
  return start_program(args[0], std::vector<std::string>(args.begin() + 1, args.end())).finish();
}

}  // namespace kvib::fixture
