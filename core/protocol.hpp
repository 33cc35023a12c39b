// The JSON messages between the desktop application and the helper: one request, answered by
// one event. Protocol version 1 only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/device.hpp"
#include "core/error.hpp"
#include "core/job.hpp"

namespace kvib {

// The command of a request, told apart by "cmd" in the request object.
struct HelperCommand {
  struct Validate {  // check the job and its target, write nothing
    WriteJob job;
    bool operator==(const Validate&) const = default;
  };
  struct Write {  // check, then write and verify
    WriteJob job;
    bool operator==(const Write&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  std::variant<Validate, Write, Cancel> as;

  // The job of a validate or write command; null for cancel.
  const WriteJob* job() const;

  bool operator==(const HelperCommand&) const = default;
};

struct HelperRequest {
  std::uint32_t v = 1;
  HelperCommand cmd;
  bool operator==(const HelperRequest&) const = default;
};

// One answer, told apart by "evt". The dispatcher only ever answers a Result.
struct HelperEvent {
  struct Accepted {
    bool operator==(const Accepted&) const = default;
  };
  struct Progress {
    std::string phase;
    std::uint64_t bytes_done = 0;
    std::uint64_t total = 0;
    bool operator==(const Progress&) const = default;
  };
  struct Result {
    bool ok = false;
    std::optional<ErrorCode> error;
    std::optional<std::string> message;
    std::optional<DeviceCandidate> resolved_device;  // the live disk that matched the target
    std::optional<std::string> usb_sha256;           // the digest read back from the written disk
    bool operator==(const Result&) const = default;
  };
  std::variant<Accepted, Progress, Result> as;

  // A failed result: `ok` false, the error's wire code and its display text.
  static HelperEvent failure(const Error& error);

  const Result* result() const { return std::get_if<Result>(&as); }

  bool operator==(const HelperEvent&) const = default;
};

// `Accepted`, `Progress { phase: .., bytes_done: .., total: .. }` or
// `Result { ok: .., error: .., message: .., resolved_device: .., usb_sha256: .. }`.
std::string render(const HelperEvent& event);

// An error code in JSON is its wire name ("device_gone"), never its ordinal.
void to_json(json::Value& out, ErrorCode code);

namespace protocol {

// Reads a request text: one generic JSON value first (a repeated key is not an error there; the
// last one wins), then the version (anything but a non-negative integer 1 fails with
// "unsupported protocol v={}"), then the command and job. Every failure is Error::Protocol.
[[nodiscard]] std::expected<HelperRequest, Error> parse_request(std::string_view text);

// The request as compact JSON: "v", "cmd", then "job" for validate and write. Fails only when the
// image path is not valid UTF-8, with the writer's error text.
[[nodiscard]] std::expected<std::string, std::string> request_to_json(const HelperRequest& request);

// The event as compact JSON; an absent optional of a result is left out.
std::string event_to_json(const HelperEvent& event);

// Reads an event text strictly ("evt" required and once; a repeated key is an error). Fails with
// the reader's error text.
[[nodiscard]] std::expected<HelperEvent, std::string> parse_event(std::string_view text);

}  // namespace protocol
}  // namespace kvib
