/*
 * Turns the command line and environment into a device source, a write backend and a transport,
 * then lets `Serve` hand the source and backend to that transport. Each step's error string leaves
 * `serve` through KVIB_TRY, and `run` prints it as one line and returns 1.
 */
#include "helper/program.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "core/device/mock_enumerator.hpp"
#include "core/device/platform_enumerator.hpp"
#include "core/result.hpp"
#include "core/write.hpp"
#include "helper/entry.hpp"
#include "helper/linux_raw.hpp"
#include "helper/transport.hpp"
#include "helper/xpc.hpp"

namespace kvib {
namespace {

// The fixture is read only here, once: later changes to the file are not seen.
std::expected<std::unique_ptr<DeviceSnapshot>, std::string> make_device_source(const entry::StartValues& values) {
  if (!values.fixture_path) return std::make_unique<PlatformEnumerator>();
  auto devices = KVIB_TRY(entry::read_fixture(*values.fixture_path));
  return std::make_unique<MockEnumerator>(std::move(devices));
}

// The sink backend needs no device source; the unnamed parameter gives both overloads one
// signature for the visit in `serve`.
std::unique_ptr<WriteBackend> make_backend(const entry::SinkBackend& sink, const DeviceSnapshot&) {
  return std::make_unique<MockFileBackend>(sink.path);
}

// The raw backend lists the disks again from the helper's own source before it opens one.
std::unique_ptr<WriteBackend> make_backend(const entry::RawBackend& fields, const DeviceSnapshot& devices) {
  auto backend = std::make_unique<LinuxRawBackend>();
  // A raw pointer: the source must outlive the backend, which holds because `Serve` keeps or moves
  // both together.
  backend->devices = &devices;
  backend->expect_serial = fields.expect_serial;
  backend->expect_size = fields.expect_size;
  backend->purchaser = fields.purchaser;
  backend->allow_real_write = fields.allow_real_write;
  return backend;
}

struct Serve {
  std::unique_ptr<DeviceSnapshot> devices;
  std::unique_ptr<WriteBackend> backend;
  // Borrowed from `run`'s caller; `Serve` lives only within `serve`.
  const std::optional<linux_service::Roots>& roots;

  std::expected<void, std::string> operator()(const entry::StdinTransport&) {
    return transport::serve_stdin(*devices, *backend);
  }
  std::expected<void, std::string> operator()(const entry::UnixSocketTransport& t) {
    return transport::serve_unix_socket(t.path, *devices, *backend);
  }
  std::expected<void, std::string> operator()(const entry::ServiceTransport&) {
    // Only the service transport takes ownership of the source and backend; the others borrow them
    // for their call.
    if (roots) return xpc::listen_xpc(std::move(devices), std::move(backend), *roots);
    return xpc::listen_xpc(std::move(devices), std::move(backend));
  }
};

std::expected<void, std::string> serve(std::span<const std::string> args, const std::optional<linux_service::Roots>& roots) {
  const entry::Environment env = entry::process_environment;
  const entry::StartValues values = entry::decide(args, env);
  // Checked before the fixture is read, so this conflict is reported even when the fixture is also
  // missing.
  KVIB_TRY(entry::refuse_sink_with_real_writes(values));
  auto devices = KVIB_TRY(make_device_source(values));
  const auto choice = KVIB_TRY(entry::choose_backend(values));
  auto backend = std::visit([&](const auto& c) { return make_backend(c, *devices); }, choice);
  // Chosen after the backend, so a backend refusal is reported ahead of a transport refusal.
  const auto transport = KVIB_TRY(entry::choose_transport(args, env));
  return std::visit(Serve{std::move(devices), std::move(backend), roots}, transport);
}

}  // namespace

namespace helper_program {

int run(std::span<const std::string> args, const std::optional<linux_service::Roots>& roots) {
  const auto result = serve(args, roots);
  if (!result) {
    std::fprintf(stderr, "helper error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace helper_program
}  // namespace kvib
