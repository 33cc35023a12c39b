// What the helper's tests share: real programs run as child processes with an exact environment
// and collected outputs, and the disk records and requests the tests feed the helper. Folders,
// files and loop devices come from tests/support.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/device.hpp"
#include "core/protocol.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kvib::test {

using fixture::read_file;
using fixture::TempDir;
using fixture::write_file;

using fixture::Child;
using fixture::Outcome;
using fixture::start_program;

// The same for the helper program.
Child start_helper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::string_view input = "");
Outcome run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::string_view input = "");

// A USB stick as a listing would give it, with its whole-disk name.
DeviceCandidate usb_stick(std::string serial, std::uint64_t size, std::string bsd_name);

// A fixture file holding `devices`.
std::filesystem::path write_fixture(const TempDir& dir, const std::vector<DeviceCandidate>& devices);

// A well-shaped job for `target`, not a dry run.
WriteJob job_for(const DeviceCandidate& target, std::filesystem::path image, std::string sha256,
                 std::uint64_t size);

// Compact request texts.
std::string write_request(const WriteJob& job);
std::string validate_request(const WriteJob& job);

// The answer line read as an event; fails the test when it does not read.
HelperEvent::Result read_result(std::string_view line);

using fixture::sha256_hex;

}  // namespace kvib::test
