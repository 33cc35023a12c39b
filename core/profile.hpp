// The run profile (purchaser or lab) and the eight lab switches that pick a built-in image.
//
// Nothing is cached: every call reads the live process environment and the argument list again,
// so a variable the process sets or removes is seen by the next call. No call fails; a variable
// or an argument that is not valid UTF-8 counts as absent.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kvib {

enum class Profile { Purchaser, Lab };

}  // namespace kvib

namespace kvib::profile {

// Where the kernel keeps the arguments this process was started with.
inline constexpr std::string_view self_cmdline = "/proc/self/cmdline";

// The process's arguments, the program's own path first, read from a NUL-separated cmdline file.
// An unreadable file gives no arguments.
std::vector<std::string> process_arguments(const std::filesystem::path& cmdline = self_cmdline);

// "purchaser" or "lab": how records show the profile.
std::string_view text(Profile profile);

// `KVIB_PROFILE` "lab" decides; "purchaser" skips `KVIB_LAB_MODE`; any other value, and
// `KVIB_LAB_MODE` "true" or "1", fall through in that order; lastly any lab switch that is on
// makes the profile `Lab`.
Profile current_profile(const std::filesystem::path& cmdline = self_cmdline);

}  // namespace kvib::profile

namespace kvib::catalog {

// One lab switch: on when its variable is "1" or "true" (any letter case), or when one argument is
// exactly its flag. A variable that does not turn the switch on leaves the argument to decide.
struct LabSwitch {
  char letter;                  // image letter, upper case
  std::string_view variable;    // KVIB_LAB_37G
  std::string_view argument;    // --lab-37g
};

// The eight switches, G to N.
extern const std::array<LabSwitch, 8> lab_switches;

bool lab_switch_enabled(const LabSwitch& lab_switch, const std::filesystem::path& cmdline = profile::self_cmdline);

bool lab_37g_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37h_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37i_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37j_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37k_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37l_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37m_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);
bool lab_37n_enabled(const std::filesystem::path& cmdline = profile::self_cmdline);

}  // namespace kvib::catalog
