/*
 * Turns the helper's service status, the disk-access probe and the run profile into a verdict for
 * the setup panel, and writes it as JSON. env_check gathers the live facts and hands them to
 * verdict, which takes plain values, so tests can drive each combination directly. to_json fixes
 * the key order that both JSON forms share.
 */
#include "app/env_check.hpp"

#include "app/elevate.hpp"
#include "app/linux_platform.hpp"

namespace kvib {

void to_json(json::Value& out, const EnvCheck& check) {
  out = json::Value::object();
  out["phase"] = check.phase;
  out["sm_status"] = check.sm_status;
  out["helper_enabled"] = check.helper_enabled;
  out["full_disk_access"] = check.full_disk_access;
  out["ready"] = check.ready;
  out["title_ja"] = check.title_ja;
  out["body_ja"] = check.body_ja;
  out["restart_ja"] = json::nullable(check.restart_ja);
  out["open_fda_settings"] = check.open_fda_settings;
  out["write_started"] = check.write_started;
}

}  // namespace kvib

namespace kvib::env_check {

EnvCheck env_check() {
  return verdict(kvib_sm_status(), kvib_full_disk_access_ok() == 1, profile::current_profile());
}

EnvCheck verdict(int sm_status, bool full_disk_access, Profile profile) {
  EnvCheck c;
  c.helper_enabled = sm_status == 1;
  c.full_disk_access = full_disk_access;
  c.sm_status = elevate::status_text(sm_status);
  // The settings shortcut is offered exactly when disk access is missing, also to a ready
  // purchaser.
  c.open_fda_settings = !full_disk_access;
  c.write_started = false;
  if (c.helper_enabled && (full_disk_access || profile == Profile::Purchaser)) {
    c.phase = "ready";
    c.ready = true;
    if (!full_disk_access) c.body_ja = full_disk_access_ja;  // a hint; the purchaser may go on
    return c;
  }
  c.phase = "needs_setup";
  c.title_ja = setup_title_ja;
  c.restart_ja = std::string(restart_ja);
  if (!full_disk_access) c.body_ja = full_disk_access_ja;
  // The two texts are joined by one blank line: with disk access missing and the helper not
  // enabled, the body is the disk-access text, two newlines, then the approval text.
  if (!c.helper_enabled) c.body_ja += (c.body_ja.empty() ? "" : "\n\n") + std::string(elevate::approval_needed_ja);
  return c;
}

std::string to_json_compact(const EnvCheck& check) { return json::compact(json::Value(check)); }
std::string to_json_pretty(const EnvCheck& check) { return json::pretty(json::Value(check)); }

}  // namespace kvib::env_check
