/*
 * Turns command-line arguments and environment variables into the helper's start values, then
 * picks its write backend and its transport from them. `decide` gathers each value, and an option
 * wins over its variable. `choose_backend` then applies the dry, lab or purchaser rules. It
 * ignores the sink once real writes are allowed, so `refuse_sink_with_real_writes` must reject
 * that pair first. The environment arrives as a callable, and `process_environment` is the form
 * that reads the process's own variables.
 */
#include "helper/entry.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/linux/fd.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "kvib/settings.hpp"

namespace kvib::entry {
namespace {

constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// Only an exact match counts: an unset variable, "true" or "01" gives false.
bool env_is(const Environment& env, std::string_view name, std::string_view value) {
  const auto v = env(name);
  return v && *v == value;
}

// Either the flag or the variable set to exactly "1" allows real writes.
bool decide_real_writes(std::span<const std::string> args, const Environment& env) {
  return flag(args, "--allow-real-write") || env_is(env, "ZELKOR_KVIB_ALLOW_REAL_WRITE", "1");
}

// The helper takes no part in the desktop's run-profile decision: of KVIB_PROFILE only
// "purchaser" counts, and the lab switches are not read at all.
bool decide_purchaser(std::span<const std::string> args, const Environment& env) {
  if (flag(args, "--purchaser") || env_is(env, "ZELKOR_KVIB_PURCHASER", "1")) return true;
  const auto profile = env("KVIB_PROFILE");
  // The comparison ignores ASCII case, so "Purchaser" also counts.
  return profile && text::equals_ascii_nocase(*profile, "purchaser");
}

// The option's value even when empty; the variable only when it is not empty.
std::optional<std::string> decide_expect_serial(std::span<const std::string> args, const Environment& env) {
  // An option given as "" still returns the empty string, whereas an empty variable is treated as
  // unset.
  if (auto v = value_option(args, "--expect-serial")) return v;
  auto v = env("ZELKOR_KVIB_EXPECT_SERIAL");
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// A value that does not parse is passed over, not refused.
std::optional<std::uint64_t> decide_expect_size(std::span<const std::string> args, const Environment& env) {
  // An option that fails to parse falls through to the variable: "--expect-size abc" with the
  // variable at "100" gives 100.
  if (const auto v = value_option(args, "--expect-size"))
    if (const auto size = parse_expected_size(*v)) return size;
  if (const auto v = env("ZELKOR_KVIB_EXPECT_SIZE")) return parse_expected_size(*v);
  return std::nullopt;
}

std::string identity_mismatch_text() { return Error::DeviceIdentityMismatch().display(); }

// Real writes off: the sink, or the raw backend in its dry forms, which never open a device.
BackendChoice choose_dry_backend(const StartValues& values) {
  if (values.sink_path) return SinkBackend{*values.sink_path};
  // The purchaser's dry form has no expected serial and no size; the lab form below uses the
  // designated test stick's serial and size. The last value is false in both dry forms and true in
  // every real one.
  if (values.purchaser) return RawBackend{"", 0, true, false};
  return RawBackend{std::string(settings::test_stick_serial), settings::test_stick_size, false, false};
}

// Lab rules accept only the designated stick, so the expected serial must name it exactly (not
// trimmed) and the designated size always wins over any expected size.
std::expected<BackendChoice, std::string> choose_lab_real_backend(const StartValues& values) {
  if (!values.expect_serial) return std::unexpected("--allow-real-write requires --expect-serial");
  // The comparison is exact, so a serial with a trailing space is refused.
  if (*values.expect_serial != settings::test_stick_serial) return std::unexpected(identity_mismatch_text());
  return RawBackend{std::string(settings::test_stick_serial), settings::test_stick_size, false, true};
}

// Purchaser rules take expectations only as a pair; one without the other is dropped.
std::expected<BackendChoice, std::string> choose_purchaser_real_backend(const StartValues& values) {
  // With either expectation missing, real writes still go ahead, with no serial and no size
  // expected.
  if (!values.expect_serial || !values.expect_size) return RawBackend{"", 0, true, true};
  const std::string_view serial = text::trim_white_space(*values.expect_serial);
  // A serial that is blank once trimmed, a zero size or the lab SSD's serial are all refused as an
  // identity mismatch.
  if (serial.empty() || *values.expect_size == 0 || serial == settings::lab_ssd_serial)
    return std::unexpected(identity_mismatch_text());
  return RawBackend{std::string(serial), *values.expect_size, true, true};
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // A variable that is not valid UTF-8 is treated as unset.
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> value_option(std::span<const std::string> args, std::string_view name) {
  // The first occurrence wins; a name given last, with nothing after it, is not found, and the
  // next argument is taken even if it looks like an option.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

bool flag(std::span<const std::string> args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

// Accepts one leading '+' and decimal digits only; leading zeros are allowed, while "+", "", "-5"
// and spaces give nothing.
std::optional<std::uint64_t> parse_expected_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before overflow: with n = 1844674407370955161, a digit of 5 reaches the maximum
    // exactly, while a 6 fails, because (max - 6) / 10 is 1844674407370955160.
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// No combination is judged here; a sink alongside real writes is left for
// `refuse_sink_with_real_writes`.
StartValues decide(std::span<const std::string> args, const Environment& env) {
  StartValues v;
  v.fixture_path = value_option(args, "--fixture");
  v.sink_path = value_option(args, "--sink");
  v.allow_real_write = decide_real_writes(args, env);
  v.purchaser = decide_purchaser(args, env);
  v.expect_serial = decide_expect_serial(args, env);
  v.expect_size = decide_expect_size(args, env);
  return v;
}

std::expected<void, std::string> refuse_sink_with_real_writes(const StartValues& values) {
  if (values.sink_path && values.allow_real_write)
    return std::unexpected("--sink and --allow-real-write cannot be used together");
  return {};
}

std::expected<BackendChoice, std::string> choose_backend(const StartValues& values) {
  if (!values.allow_real_write) return choose_dry_backend(values);
  if (!values.purchaser) return choose_lab_real_backend(values);
  return choose_purchaser_real_backend(values);
}

std::expected<std::vector<DeviceCandidate>, std::string> read_fixture(const std::filesystem::path& path) {
  const std::string content =
      KVIB_TRY(map_error(linux::read_file(path.c_str()), [](std::error_code ec) { return ec.message(); }));
  // Checked before the JSON is read, so bytes that are not UTF-8 always get this fixed text.
  if (!text::is_valid_utf8(content)) return std::unexpected(std::string(not_utf8_text));
  return map_error(json::read_text<std::vector<DeviceCandidate>>(content),
                   [](const json::ReadError& e) { return e.text(); });
}

std::expected<TransportChoice, std::string> choose_transport(std::span<const std::string> args,
                                                             const Environment& env) {
  // The order decides: a Unix socket first, then the refused pipe (seen only when a value follows
  // it), then the service, with stdin by default.
  if (auto path = value_option(args, "--listen-unix")) return UnixSocketTransport{std::move(*path)};
  if (value_option(args, "--listen-pipe")) return std::unexpected("named pipe listen is Windows-only");
  if (flag(args, "--listen-xpc") || env_is(env, "ZELKOR_KVIB_LISTEN_XPC", "1")) return ServiceTransport{};
  return StdinTransport{};
}

}  // namespace kvib::entry
