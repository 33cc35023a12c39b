/*
 * Turns helper requests and events into JSON text and reads them back. Each wire-name table is in
 * the same order as a local enum and as the alternatives of the matching variant. A name that is
 * read becomes an enum through a cast of its index, and a variant's index() picks the name to
 * write. Requests are read leniently, so a repeated key keeps its last value, and version 1 is
 * checked before the command. Events are read with a plain json::parse and sorted on "evt" before
 * their own fields are opened. Both writers build a json::Value and emit it compact.
 */
#include "core/protocol.hpp"

#include "core/debug_form.hpp"
#include "core/json.hpp"

namespace kvib {

namespace {

// Enumerator order must match command_names, since Reader<CommandName> casts a table index
// straight to this enum.
enum class CommandName { Validate, Write, Cancel };
// Enumerator order must match event_names, for the same cast in Reader<EventName>.
enum class EventName { Accepted, Progress, Result };

// Order matches the alternatives of HelperCommand::as (Validate, Write, Cancel), because
// request_to_json indexes this table by as.index().
constexpr std::string_view command_names[] = {"validate", "write", "cancel"};
// Order matches HelperEvent::as (Accepted, Progress, Result), because event_to_json indexes this
// table by as.index().
constexpr std::string_view event_names[] = {"accepted", "progress", "result"};
// Keys handed to Fields::open. A request with other keys still reads, as the "extra" test case
// shows.
constexpr std::string_view request_keys[] = {"v", "cmd", "job"};
constexpr std::string_view progress_keys[] = {"evt", "phase", "bytes_done", "total"};
// "evt" is listed because it sits in the same object as the result fields.
constexpr std::string_view result_keys[] = {"evt", "ok", "error", "message", "resolved_device", "usb_sha256"};

}  // namespace
}  // namespace kvib

namespace kvib::json {

template <>
struct Reader<CommandName> {
  static Read<CommandName> read(const Value& v) {
    // read_name yields the index of the matched name. An unknown name fails with the names in
    // table order, e.g. "unknown variant `erase`, expected one of `validate`, `write`, `cancel`".
    return map_value(read_name(v, command_names), [](std::size_t i) { return static_cast<CommandName>(i); });
  }
};

template <>
struct Reader<EventName> {
  static Read<EventName> read(const Value& v) {
    return map_value(read_name(v, event_names), [](std::size_t i) { return static_cast<EventName>(i); });
  }
};

template <>
struct Reader<ErrorCode> {
  static Read<ErrorCode> read(const Value& v) {
    // Built once, on the first call, from the wire column of error_code_names. The index read_name
    // finds therefore also indexes that table for the code.
    static const auto wire_names = [] {
      std::array<std::string_view, error_code_names.size()> names;
      for (std::size_t i = 0; i < names.size(); ++i) names[i] = error_code_names[i].wire;
      return names;
    }();
    return map_value(read_name(v, wire_names), [](std::size_t i) { return error_code_names[i].code; });
  }
};

}  // namespace kvib::json

namespace kvib {

namespace {

// The version of a generic request value: a non-negative integer under "v", else 0.
std::uint64_t version_of(const json::Value& v) {
  // Any non-object gives version 0, including an array that wraps a valid request.
  if (!v.is_object()) return 0;
  const auto it = v.find("v");
  // Only an unsigned integer counts. The values 1.0, -1 and "1" all read as 0 and fail the version
  // check with v=0.
  if (it == v.end() || !it->is_number_unsigned()) return 0;
  // Read as 64 bits so that 4294967297 is reported as itself; narrowing it to 32 bits would wrap
  // it to 1, which would pass.
  return it->get<std::uint64_t>();
}

json::Read<HelperCommand> read_command(const json::Value& v) {
  const auto f = KVIB_TRY(json::Fields::open(v, "HelperRequest", request_keys));
  // A missing or unknown "cmd" fails here, before "job" is looked at.
  switch (KVIB_TRY(f.required<CommandName>("cmd"))) {
    case CommandName::Validate: return HelperCommand{HelperCommand::Validate{KVIB_TRY(f.required<WriteJob>("job"))}};
    case CommandName::Write: return HelperCommand{HelperCommand::Write{KVIB_TRY(f.required<WriteJob>("job"))}};
    // Cancel reads no "job", and one sent with it is ignored. The break falls through to the
    // single return below, so every path returns.
    case CommandName::Cancel: break;
  }
  return HelperCommand{HelperCommand::Cancel{}};
}

json::Read<HelperEvent> read_event(const json::Value& v) {
  // Sorting on the tag needs an object. An array fails as "invalid type: sequence, expected
  // internally tagged enum HelperEvent".
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "internally tagged enum HelperEvent"));
  const auto it = v.find("evt");
  if (it == v.end()) return std::unexpected(json::missing_field("evt"));
  // The read error is wrapped with the "evt" path, so its text ends in "at `evt`".
  const auto name = KVIB_TRY(
      map_error(json::read<EventName>(*it), [](json::ReadError e) { return json::inside("evt", std::move(e)); }));
  switch (name) {
    // Accepted opens no field list, so any other members are ignored.
    case EventName::Accepted: return HelperEvent{HelperEvent::Accepted{}};
    case EventName::Progress: {
      const auto f = KVIB_TRY(json::Fields::open(v, "Progress", progress_keys));
      HelperEvent::Progress p;
      p.phase = KVIB_TRY(f.required<std::string>("phase"));
      p.bytes_done = KVIB_TRY(f.required<std::uint64_t>("bytes_done"));
      p.total = KVIB_TRY(f.required<std::uint64_t>("total"));
      return HelperEvent{p};
    }
    // Result is read after the switch, which keeps a return on every path.
    case EventName::Result: break;
  }
  const auto f = KVIB_TRY(json::Fields::open(v, "Result", result_keys));
  HelperEvent::Result r;
  r.ok = KVIB_TRY(f.required<bool>("ok"));
  // A null and an absent error both read as no code. An unknown wire name fails with every wire
  // name listed.
  r.error = KVIB_TRY(f.optional<ErrorCode>("error"));
  r.message = KVIB_TRY(f.optional<std::string>("message"));
  r.resolved_device = KVIB_TRY(f.optional<DeviceCandidate>("resolved_device"));
  r.usb_sha256 = KVIB_TRY(f.optional<std::string>("usb_sha256"));
  return HelperEvent{r};
}

}  // namespace

// Writes the wire name, e.g. "device_gone", for the error member of a result.
void to_json(json::Value& out, ErrorCode code) { out = wire_name(code); }

// The pointer points into this command. It stays valid only while the command lives and keeps the
// same alternative.
const WriteJob* HelperCommand::job() const {
  if (const auto* validate = std::get_if<Validate>(&as)) return &validate->job;
  if (const auto* write = std::get_if<Write>(&as)) return &write->job;
  return nullptr;
}

// For Error::DeviceGone() this gives error "device_gone" and message "device disappeared before
// revalidation".
HelperEvent HelperEvent::failure(const Error& error) {
  HelperEvent::Result result;
  result.ok = false;
  result.error = error.code();
  result.message = error.display();
  return HelperEvent{result};
}

// Strings render quoted and optionals as None or Some(..), e.g. Progress { phase: "p", bytes_done:
// 1, total: 2 }.
std::string render(const HelperEvent& event) {
  if (std::holds_alternative<HelperEvent::Accepted>(event.as)) return "Accepted";
  if (const auto* p = std::get_if<HelperEvent::Progress>(&event.as))
    return debug::Record("Progress")
        .field("phase", debug::render(p->phase))
        .field("bytes_done", debug::render(p->bytes_done))
        .field("total", debug::render(p->total))
        .finish();
  // The variant has three alternatives and the first two returned above, so std::get can only find
  // Result here.
  const auto& r = std::get<HelperEvent::Result>(event.as);
  return debug::Record("Result")
      .field("ok", debug::render(r.ok))
      .field("error", render_optional(r.error))
      .field("message", render_optional(r.message))
      .field("resolved_device", render_optional(r.resolved_device))
      .field("usb_sha256", render_optional(r.usb_sha256))
      .finish();
}

namespace protocol {

std::expected<HelperRequest, Error> parse_request(std::string_view text) {
  const auto to_protocol = [](const json::ReadError& e) { return Error::Protocol(e.text()); };
  // LastWins lets {"v":2,"v":1,"cmd":"cancel"} read as a version 1 cancel. Malformed text fails
  // here with an error that names a column.
  const auto value = KVIB_TRY(map_error(json::parse(text, json::DuplicateKeys::LastWins), to_protocol));
  // The version is checked before the command, so {"v":2,"cmd":"erase"} reports the version and
  // not the command.
  if (const auto n = version_of(value); n != 1)
    return std::unexpected(Error::Protocol("unsupported protocol v=" + std::to_string(n)));
  auto cmd = KVIB_TRY(map_error(read_command(value), to_protocol));
  // Only 1 gets past the check above, so the version is set as a constant.
  return HelperRequest{1, std::move(cmd)};
}

std::expected<std::string, std::string> request_to_json(const HelperRequest& request) {
  json::Value out = json::Value::object();
  out["v"] = request.v;
  out["cmd"] = command_names[request.cmd.as.index()];
  // Cancel has no job and gets no "job" key. Writing the job fails for an image path that is not
  // valid UTF-8, and that text is returned.
  if (const WriteJob* job = request.cmd.job()) out["job"] = KVIB_TRY(job::to_json_value(*job));
  return json::compact(out);
}

std::string event_to_json(const HelperEvent& event) {
  json::Value out = json::Value::object();
  // Accepted gets this key and nothing else.
  out["evt"] = event_names[event.as.index()];
  if (const auto* p = std::get_if<HelperEvent::Progress>(&event.as)) {
    out["phase"] = p->phase;
    out["bytes_done"] = p->bytes_done;
    out["total"] = p->total;
  } else if (const auto* r = event.result()) {
    out["ok"] = r->ok;
    if (r->error) out["error"] = *r->error;
    if (r->message) out["message"] = *r->message;
    if (r->resolved_device) out["resolved_device"] = *r->resolved_device;
    if (r->usb_sha256) out["usb_sha256"] = *r->usb_sha256;
  }
  return json::compact(out);
}

std::expected<HelperEvent, std::string> parse_event(std::string_view text) {
  const auto error_text = [](const json::ReadError& e) { return e.text(); };
  // No DuplicateKeys argument is passed here, unlike in parse_request, and a repeated "evt" fails
  // with "duplicate field `evt`".
  const auto value = KVIB_TRY(map_error(json::parse(text), error_text));
  return map_error(read_event(value), error_text);
}

}  // namespace protocol
}  // namespace kvib
