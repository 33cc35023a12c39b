/*
 * Checks a WriteJob's shape, writes it as an ordered JSON object, and reads it back from JSON
 * through the strict Fields reader. Writing and reading use the same eight keys in the same order:
 * to_json_value inserts them in declaration order, and job_keys hands that order to Fields::open.
 * The reader does not call validate_shape, so a job read from JSON must be checked separately
 * before use.
 */
#include "core/job.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace kvib {

namespace {

// This order is also the array form's order: in an eight-element array, the first value is job_id
// and the last is dry_run, so reordering these keys changes how array-shaped jobs are read.
constexpr std::string_view job_keys[] = {"job_id",     "image_path", "expected_sha256", "expected_size",
                                         "write_mode", "target",     "confirmed_label", "dry_run"};

}  // namespace

std::expected<void, Error> WriteJob::validate_shape() const {
  if (job_id.empty()) return std::unexpected(Error::Protocol("job_id is empty"));
  if (write_mode != job::raw_dd_hybrid)
    return std::unexpected(Error::Protocol(text::fill("write_mode must be raw-dd-hybrid, got {}", {write_mode})));
  if (expected_sha256.size() != 64) return std::unexpected(Error::Protocol("expected_sha256 invalid"));
  if (expected_size == 0) return std::unexpected(Error::Protocol("expected_size is 0"));
  return {};
}

namespace job {

std::expected<json::Value, std::string> to_json_value(const WriteJob& job) {
  // The path is checked before any member is set, so a failure never returns a half-built object.
  if (!text::is_valid_utf8(job.image_path.native()))
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  json::Value out = json::Value::object();
  out["job_id"] = job.job_id;
  out["image_path"] = job.image_path.native();
  out["expected_sha256"] = job.expected_sha256;
  out["expected_size"] = job.expected_size;
  out["write_mode"] = job.write_mode;
  out["target"] = job.target;
  out["confirmed_label"] = job.confirmed_label;
  out["dry_run"] = job.dry_run;
  return out;
}

}  // namespace job
}  // namespace kvib

namespace kvib::json {

// Keys are read in declaration order and reading stops at the first failing one. Its error path
// names that key, for example "invalid value: integer `-1`, expected u64 at `expected_size`".
Read<WriteJob> Reader<WriteJob>::read(const Value& v) {
  const auto f = KVIB_TRY(Fields::open(v, "WriteJob", job_keys));
  WriteJob job;
  job.job_id = KVIB_TRY(f.required<std::string>("job_id"));
  job.image_path = KVIB_TRY(f.required<std::filesystem::path>("image_path"));
  job.expected_sha256 = KVIB_TRY(f.required<std::string>("expected_sha256"));
  // An expected_size of 0 is accepted here and is refused only by validate_shape.
  job.expected_size = KVIB_TRY(f.required<std::uint64_t>("expected_size"));
  job.write_mode = KVIB_TRY(f.required<std::string>("write_mode"));
  job.target = KVIB_TRY(f.required<DeviceIdentity>("target"));
  job.confirmed_label = KVIB_TRY(f.required<std::string>("confirmed_label"));
  job.dry_run = KVIB_TRY(f.required<bool>("dry_run"));
  return job;
}

}  // namespace kvib::json
