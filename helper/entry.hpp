// What the helper decides once at start from its command line and environment: the six start
// values, the write backend, the device source's fixture and the transport. Nothing here opens a
// device or reads a request; the program's `main` builds the chosen objects from these values.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/device.hpp"

namespace kvib::entry {

// Looks up one environment variable: its value, or nothing when it is unset or not valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment read through getenv, with the rule above.
std::optional<std::string> process_environment(std::string_view name);

// The value of the first adjacent pair (argument i, argument i + 1), from i = 0 (the program
// path), whose first element equals `name` exactly; the second element is taken whatever it is.
// An option standing only in the last place has no pair and is absent.
std::optional<std::string> value_option(std::span<const std::string> args, std::string_view name);

// Whether any argument, the program path included, equals `name` exactly.
bool flag(std::span<const std::string> args, std::string_view name);

// An optional "+", then one or more ASCII digits and nothing else, at most the u64 maximum.
std::optional<std::uint64_t> parse_expected_size(std::string_view text);

// The values decided at start, each from the first source that applies.
struct StartValues {
  std::optional<std::string> fixture_path;
  std::optional<std::string> sink_path;
  bool allow_real_write = false;
  bool purchaser = false;
  std::optional<std::string> expect_serial;
  std::optional<std::uint64_t> expect_size;
  bool operator==(const StartValues&) const = default;
};

StartValues decide(std::span<const std::string> args, const Environment& env);

// A sink with real writes on is refused before anything else is looked at, the fixture included:
// "--sink and --allow-real-write cannot be used together".
[[nodiscard]] std::expected<void, std::string> refuse_sink_with_real_writes(const StartValues& values);

// The mock file sink at a path.
struct SinkBackend {
  std::string path;
  bool operator==(const SinkBackend&) const = default;
};

// The fields of the raw-device backend.
struct RawBackend {
  std::string expect_serial;  // empty: no expectation
  std::uint64_t expect_size = 0;  // 0: no expectation
  bool purchaser = false;
  bool allow_real_write = false;
  bool operator==(const RawBackend&) const = default;
};

using BackendChoice = std::variant<SinkBackend, RawBackend>;

// The write backend for the start values (which have passed `refuse_sink_with_real_writes`): the
// sink when real writes are off, else the raw backend under lab or purchaser rules with the
// expectations those rules accept; refused expectations fail with their fixed texts.
[[nodiscard]] std::expected<BackendChoice, std::string> choose_backend(const StartValues& values);

// The disk list of a fixture file: one JSON array of disk candidates. Fails with the system's
// error text when the file cannot be read as UTF-8 text (the path is not named), or with the JSON
// reader's text.
[[nodiscard]] std::expected<std::vector<DeviceCandidate>, std::string> read_fixture(
    const std::filesystem::path& path);

// Where the one request (or the service's requests) come from.
struct StdinTransport {
  bool operator==(const StdinTransport&) const = default;
};
struct UnixSocketTransport {
  std::string path;
  bool operator==(const UnixSocketTransport&) const = default;
};
struct ServiceTransport {
  bool operator==(const ServiceTransport&) const = default;
};
using TransportChoice = std::variant<StdinTransport, UnixSocketTransport, ServiceTransport>;

// The first that applies: `--listen-unix` path; `--listen-pipe` name (refused: "named pipe
// listen is Windows-only"); `--listen-xpc` or ZELKOR_KVIB_LISTEN_XPC = "1"; standard input.
[[nodiscard]] std::expected<TransportChoice, std::string> choose_transport(std::span<const std::string> args,
                                                             const Environment& env);

}  // namespace kvib::entry
