// The write job that a helper request carries: what to write where.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/device/identity.hpp"
#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace kvib {

struct WriteJob {
  std::string job_id;
  std::filesystem::path image_path;
  std::string expected_sha256;  // 64 hexadecimal digits
  std::uint64_t expected_size = 0;
  std::string write_mode;  // "raw-dd-hybrid"
  DeviceIdentity target;   // the disk the user confirmed
  std::string confirmed_label;
  bool dry_run = false;  // true: the job may only be validated

  // The shape rules in order; the first failing one gives Error::Protocol with its text. Only the
  // digest's length is tested; the path, target, label and dry-run flag are not examined.
  [[nodiscard]] std::expected<void, Error> validate_shape() const;

  bool operator==(const WriteJob&) const = default;
};

namespace job {

// The one write mode there is: the image written raw, byte for byte, to the whole device.
inline constexpr std::string_view raw_dd_hybrid = "raw-dd-hybrid";

// The job as a JSON object in field order. Fails only when `image_path` is not valid UTF-8, with
// the text "path contains invalid UTF-8 characters".
[[nodiscard]] std::expected<json::Value, std::string> to_json_value(const WriteJob& job);

}  // namespace job
}  // namespace kvib

namespace kvib::json {
template <>
struct Reader<WriteJob> {
  [[nodiscard]] static Read<WriteJob> read(const Value& v);
};
}  // namespace kvib::json
