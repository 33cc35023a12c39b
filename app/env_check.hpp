// The environment check: is the helper enabled, and is everything the profile needs in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/profile.hpp"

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

void to_json(json::Value& out, const EnvCheck& check);

}  // namespace kvib

namespace kvib::env_check {

inline constexpr std::string_view full_disk_access_ja = "「フルディスクアクセス」を有効にしてください。";
inline constexpr std::string_view setup_title_ja = "USB作成を開始する前に、Linuxの設定が必要です。";
inline constexpr std::string_view restart_ja = "設定を変更したら、このアプリを再起動してください。";

// Reads the service status, the disk-access probe and the run profile afresh. Never fails.
[[nodiscard]] EnvCheck env_check();

// The verdict from the facts: setup is needed when the helper is not enabled (status 1), or when
// disk access is missing and the profile is lab; a purchaser without it is ready, with a hint.
EnvCheck verdict(int sm_status, bool full_disk_access, Profile profile);

// The page's form (compact) and the command line's (indented by two spaces).
std::string to_json_compact(const EnvCheck& check);
std::string to_json_pretty(const EnvCheck& check);

}  // namespace kvib::env_check
