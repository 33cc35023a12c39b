/*
 * Turns the live disk list into the confirmation gate and runs that gate as a command-line mode.
 * The disks come from an enumerator, the platform's unless another is given. Only the purchaser
 * profile then fetches the shipping image identity. When that fetch succeeds, the gate is built
 * with that image; in every other case it is built with the default one. The mode prints the gate
 * as JSON and maps it to an exit code, and run_confirm_gate feeds it the process's arguments.
 */
#include "app/confirm.hpp"

#include <cstdlib>
#include <iostream>

#include "app/fetch_iso.hpp"
#include "app/modes.hpp"
#include "app/options.hpp"
#include "core/device/platform_enumerator.hpp"
#include "core/profile.hpp"

namespace kvib::confirm {

std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>& serial) {
  return list_and_preview(serial, PlatformEnumerator());
}

std::expected<ConfirmGate, std::string> list_and_preview(const std::optional<std::string>& serial,
                                                         const DeviceEnumerator& disks) {
  auto devices = with_error_text(disks.list());
  if (!devices) return std::unexpected(std::move(devices).error());
  if (profile::current_profile() == Profile::Purchaser) {
    // A manifest that cannot be had is not the preview's concern: the write fetches it again and
    // says why; until then the gate shows the built-in image.
    if (auto shipping = fetch_iso::fetch_shipping_identity())
      return confirm_gate::build_confirm_gate_with_iso(*devices, serial, Profile::Purchaser,
                                                       IsoInfo::from_resolved(*shipping));
  }
  return confirm_gate::build_confirm_gate(*devices, serial);
}

int confirm_gate_mode(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto gate = list_and_preview(options::option_value(args, options::select_serial));
  if (!gate) {
    err << "confirm-gate error: " << gate.error() << "\n";
    return 4;
  }
  out << confirm_gate::to_json_pretty(*gate) << "\n";
  // With no selection, ready means the designated stick is present. With a selection, ready means
  // the gate allows confirming. A serial with a trailing blank matches no disk, leaves selected
  // empty and falls to the first rule.
  const bool ready = gate->selected ? gate->can_confirm : gate->designated_present;
  return ready ? 0 : 3;
}

}  // namespace kvib::confirm

namespace kvib {

void run_confirm_gate() {
  const auto args = profile::process_arguments();
  const int code = confirm::confirm_gate_mode(args, std::cout, std::cerr);
  std::cout.flush();
  // The output is flushed first because std::exit never returns to the caller.
  std::exit(code);
}

}  // namespace kvib
