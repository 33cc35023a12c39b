/*
 * Works out the run profile and the lab switches from the environment and the process's argument
 * file, reading both afresh on every call. variable and says_on are the only way a variable is
 * read and judged. lab_switch_enabled combines a switch's variable with an exact argument match.
 * current_profile tries KVIB_PROFILE, then KVIB_LAB_MODE, then every switch in the table in turn.
 */
#include "core/profile.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "core/linux/fd.hpp"
#include "core/text.hpp"

namespace kvib {
namespace {

// A variable read afresh; unset or ill-formed UTF-8 is absent.
std::optional<std::string_view> variable(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// "1" or "true" in any letter case; anything else (also "0" or "false") turns nothing off.
bool says_on(std::optional<std::string_view> value) {
  // An exact comparison: " 1", "01" and "1 " are not on.
  return value && (*value == "1" || text::equals_ascii_nocase(*value, "true"));
}

}  // namespace

namespace profile {

std::vector<std::string> process_arguments(const std::filesystem::path& cmdline) {
  // Through the descriptor layer, so no child started meanwhile inherits the file.
  const std::string bytes = linux::read_file(cmdline.c_str()).value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    // A last argument with no trailing NUL ends at the end of the file: find returns npos there,
    // and min clamps it to the size.
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    args.emplace_back(bytes, start, end - start);
    // This skips the NUL. For "a\0", start becomes 2, equal to the size, so no empty last argument
    // is added, while "a\0\0b" gives "a", "", "b".
    start = end + 1;
  }
  return args;
}

std::string_view text(Profile profile) { return profile == Profile::Lab ? "lab" : "purchaser"; }

Profile current_profile(const std::filesystem::path& cmdline) {
  bool consult_lab_mode = true;
  // Only "lab" or "purchaser", ignoring case, count here; a value such as "lab " or "labs" leaves
  // consult_lab_mode true.
  if (const auto value = variable("KVIB_PROFILE")) {
    if (text::equals_ascii_nocase(*value, "lab")) return Profile::Lab;
    if (text::equals_ascii_nocase(*value, "purchaser")) consult_lab_mode = false;
  }
  if (consult_lab_mode) {
    if (says_on(variable("KVIB_LAB_MODE"))) return Profile::Lab;
  }
  // This is reached even when KVIB_PROFILE is "purchaser", so a switch that is on still makes the
  // profile Lab. any_of stops at the first switch that is on.
  const bool any_switch = std::ranges::any_of(
      catalog::lab_switches, [&](const catalog::LabSwitch& s) { return catalog::lab_switch_enabled(s, cmdline); });
  return any_switch ? Profile::Lab : Profile::Purchaser;
}

}  // namespace profile

namespace catalog {

// The order matters: lab_37g_enabled to lab_37n_enabled index this table by positions 0 to 7.
const std::array<LabSwitch, 8> lab_switches = {{
    {'G', "KVIB_LAB_37G", "--lab-37g"},
    {'H', "KVIB_LAB_37H", "--lab-37h"},
    {'I', "KVIB_LAB_37I", "--lab-37i"},
    {'J', "KVIB_LAB_37J", "--lab-37j"},
    {'K', "KVIB_LAB_37K", "--lab-37k"},
    {'L', "KVIB_LAB_37L", "--lab-37l"},
    {'M', "KVIB_LAB_37M", "--lab-37m"},
    {'N', "KVIB_LAB_37N", "--lab-37n"},
}};

bool lab_switch_enabled(const LabSwitch& lab_switch, const std::filesystem::path& cmdline) {
  // A variable that is unset or not on falls through to the arguments, so "0" does not block a
  // matching flag.
  if (says_on(variable(lab_switch.variable))) return true;
  // Byte-for-byte, so an argument that is not valid UTF-8 can never match.
  const auto args = profile::process_arguments(cmdline);
  return std::ranges::find(args, lab_switch.argument) != args.end();
}

bool lab_37g_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[0], cmdline); }
bool lab_37h_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[1], cmdline); }
bool lab_37i_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[2], cmdline); }
bool lab_37j_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[3], cmdline); }
bool lab_37k_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[4], cmdline); }
bool lab_37l_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[5], cmdline); }
bool lab_37m_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[6], cmdline); }
bool lab_37n_enabled(const std::filesystem::path& cmdline) { return lab_switch_enabled(lab_switches[7], cmdline); }

}  // namespace catalog
}  // namespace kvib
