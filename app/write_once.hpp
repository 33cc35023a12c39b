// The purchaser write flow behind the page, and the one-shot write of the command line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/progress.hpp"
#include "core/confirm_gate.hpp"
#include "core/device.hpp"
#include "core/shipping_manifest.hpp"

namespace kvib::write_once {

// The stick that step 03 showed when the user started the write: what the user saw of it, and
// the kernel's name and disk sequence number, which tell apart two sticks that share the rest.
// The write goes to this disk or nowhere.
struct ShownStick {
  std::string serial;
  std::string vendor;
  std::string product;
  std::uint64_t size = 0;
  std::optional<std::string> disk_name;
  std::optional<std::uint64_t> diskseq;

  static ShownStick of(const UsbRow& row);
  static ShownStick of(const DeviceCandidate& disk);

  bool operator==(const ShownStick&) const = default;
};

// The body of the page's purchaser write: gate, image, write step. The answer is the compact
// JSON object (keys sorted) the page receives; the error is a plain text.
[[nodiscard]] std::expected<std::string, std::string> gui_purchaser_write(const ShownStick& shown,
                                                                         const ProgressFn& progress);

// The write step: image checks, two enumerations, one write job to the helper; answers the
// read-back digest as the helper sent it. `shown.serial` is the serial as the list showed it,
// untrimmed: the disk is found by it byte for byte.
[[nodiscard]] std::expected<std::string, std::string> gui_purchaser_write_with_image(
    const ShownStick& shown, const std::filesystem::path& image, const ResolvedIso& iso);

// The same with the disks listed by `disks` (both enumerations) in place of the machine's.
[[nodiscard]] std::expected<std::string, std::string> gui_purchaser_write_with_image(
    const ShownStick& shown, const std::filesystem::path& image, const ResolvedIso& iso,
    const DeviceEnumerator& disks);

// The disks, in list order, that are the designated lab test stick: its serial and size exactly,
// on USB and not a system disk.
std::vector<DeviceCandidate> designated_sticks(std::span<const DeviceCandidate> disks);

// The value of `--select-serial` in the process's arguments, untrimmed, or none.
std::optional<std::string> selected_serial_arg();
std::optional<std::string> selected_serial_arg(std::span<const std::string> args);

// The one-shot write of `--write-once` with `args` as the process's arguments and the disks of
// `disks`: prints the reply line on `out` and every diagnostic on `err`, and answers the exit
// code (0 verified, 2 the helper's answer is not a verified write, 4 anything before that).
[[nodiscard]] int write_once(std::span<const std::string> args, const DeviceEnumerator& disks, std::ostream& out,
                             std::ostream& err);

}  // namespace kvib::write_once
