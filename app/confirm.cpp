#include "app/confirm.hpp"

#include <cstdlib>

#include "app/modes.hpp"

namespace kvib::confirm {

std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>&) {
  return std::unexpected("not built yet");
}

}  // namespace kvib::confirm

namespace kvib {
void run_confirm_gate() { std::exit(4); }
}  // namespace kvib
