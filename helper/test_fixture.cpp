/*
 * Builds the inputs the helper's tests share and runs the helper program as a child process.
 * usb_stick makes one listed device, write_fixture saves a device list as JSON for the helper's
 * --fixture option, and job_for shapes a write job aimed at that device. write_request and
 * validate_request wrap a job as a protocol version 1 request. read_result turns the helper's
 * answer line back into a result.
 */
#include "helper/test_fixture.hpp"

#include <utility>

#include <gtest/gtest.h>


namespace kvib::test {

Child start_helper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::string_view input) {
  // KVIB_HELPER_PROGRAM is a macro fixed at build time, so every test runs the same helper binary.
  return start_program(KVIB_HELPER_PROGRAM, args, env, input);
}

Outcome run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::string_view input) {
  // Starts the helper and waits through finish for its collected outcome, so callers that need no
  // live process use this.
  return start_helper(args, env, input).finish();
}

DeviceCandidate usb_stick(std::string serial, std::uint64_t size, std::string bsd_name) {
  DeviceIdentity id = DeviceIdentity::make(serial, "Zelkor", "Transit Stick", size, Bus::Usb, false);
  id.vendor_id = 0x0781;
  id.product_id = 0x5581;
  id.mac_bsd_name = std::move(bsd_name);
  return DeviceCandidate::from_identity(std::move(id));
}

std::filesystem::path write_fixture(const TempDir& dir, const std::vector<DeviceCandidate>& devices) {
  const auto path = dir.path() / "fixture.json";
  write_file(path, device::candidates_to_json(devices));
  return path;
}

WriteJob job_for(const DeviceCandidate& target, std::filesystem::path image, std::string sha256,
                 std::uint64_t size) {
  WriteJob job;
  job.job_id = "job-1";
  job.image_path = std::move(image);
  job.expected_sha256 = std::move(sha256);
  job.expected_size = size;
  job.write_mode = "raw-dd-hybrid";
  job.target = target.identity;
  // The label is the target's own display name, so the job names the same device it was built
  // from.
  job.confirmed_label = target.display_name();
  return job;
}

std::string write_request(const WriteJob& job) {
  return protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Write{job}}}).value();
}

std::string validate_request(const WriteJob& job) {
  return protocol::request_to_json(HelperRequest{1, HelperCommand{HelperCommand::Validate{job}}}).value();
}

HelperEvent::Result read_result(std::string_view line) {
  const auto event = protocol::parse_event(line);
  EXPECT_TRUE(event.has_value()) << line;
  // A parse failure has already been reported by the EXPECT above; this adds a second message when
  // the line parses as some event other than a result.
  if (!event || !event->result()) {
    ADD_FAILURE() << "not a result event: " << line;
    // A value-initialized Result lets the caller's checks go on and fail on their own instead of
    // ending the test here.
    return {};
  }
  return *event->result();
}


}  // namespace kvib::test
