// The environment check: is the helper enabled, and is everything the profile needs in place.
#pragma once

#include <optional>
#include <string>

namespace kvib {

// The verdict and the setup panel's texts. Fields in the order of their JSON keys; every key is
// written, `restart_ja` as null when absent.
struct EnvCheck {
  std::string phase;
  std::string sm_status;
  bool helper_enabled = false;
  bool full_disk_access = false;
  bool ready = false;
  std::string title_ja;
  std::string body_ja;
  std::optional<std::string> restart_ja;
  bool open_fda_settings = false;
  bool write_started = false;
};

}  // namespace kvib

namespace kvib::env_check {

// Reads the service status, the disk-access probe and the run profile afresh. Never fails.
[[nodiscard]] EnvCheck env_check();

std::string to_json_compact(const EnvCheck& check);
std::string to_json_pretty(const EnvCheck& check);

}  // namespace kvib::env_check
