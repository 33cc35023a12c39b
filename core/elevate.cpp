/*
 * Builds the fixed dry-run validation request for the helper, used as an elevation ping, and its
 * JSON text.
 */
#include "core/elevate.hpp"

#include "core/json.hpp"

namespace kvib::elevate {

namespace {

// "kvib-elevate-ping" in hexadecimal, padded with zeros: the digest of no image.
constexpr std::string_view ping_digest = "6b7669622d656c65766174652d70696e67000000000000000000000000000000";
constexpr std::uint64_t ping_size = 2918055936;  // 0xADEE0000

}  // namespace

// Every field is fixed, so each call gives the same request; the target's size equals
// expected_size, both ping_size.
HelperRequest elevation_ping_request() {
  WriteJob job;
  job.job_id = "elevate-ping";
  job.image_path = "/var/empty/kvib-elevate-ping.iso";
  job.expected_sha256 = ping_digest;
  job.expected_size = ping_size;
  job.write_mode = kvib::job::raw_dd_hybrid;
  job.target = DeviceIdentity::make("__kvib_elevate_ping__", "KVIB", "elevate-ping", ping_size, Bus::Usb, false);
  job.confirmed_label = "elevation-ping";
  job.dry_run = true;
  return HelperRequest{1, HelperCommand{HelperCommand::Validate{std::move(job)}}};
}

// A serialisation failure comes back as text and is wrapped as Error::Protocol, so callers see one
// error type.
std::expected<std::string, Error> elevation_ping_json() {
  return map_error(protocol::request_to_json(elevation_ping_request()),
                   [](std::string text) { return Error::Protocol(std::move(text)); });
}

}  // namespace kvib::elevate
