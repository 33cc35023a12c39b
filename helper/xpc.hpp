// The helper's service transport: the pair that serves every request lives in one process-wide
// slot whose lock is held for the whole handling of a request, a full device write included, so
// the service answers one request at a time. The platform layer (helper/linux_service.hpp)
// delivers the messages and calls `on_json` for each.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/helper.hpp"
#include "core/write.hpp"
#include "helper/linux_service.hpp"

namespace kvib::xpc {

// The pair that serves every request, from start until the process ends.
struct XpcCtx {
  std::unique_ptr<DeviceSnapshot> devices;
  std::unique_ptr<WriteBackend> backend;
};

// A lock guarding an optional XpcCtx, with a broken mark set when a holder ended abnormally (an
// exception left it) while holding the lock.
struct CtxSlot {
  std::mutex lock;
  bool broken = false;
  std::optional<XpcCtx> ctx;
};

// The process-wide slot: empty until `listen_xpc` fills it.
extern CtxSlot CTX;

// Stores the pair in the slot, installs `on_json` as the platform layer's handler and serves the
// helper's service. Returns success when a service started by systemd has ended once idle, and
// the failure text when serving could not start ("xpc listen exited rc=" and the layer's status,
// or "poisoned lock: another task failed inside"); a service that bound its socket itself does
// not return.
[[nodiscard]] std::expected<void, std::string> listen_xpc(std::unique_ptr<DeviceSnapshot> devices,
                                                          std::unique_ptr<WriteBackend> backend);

// The same with the layer's `roots` in place of the real ones: for test programs.
[[nodiscard]] std::expected<void, std::string> listen_xpc(std::unique_ptr<DeviceSnapshot> devices,
                                                          std::unique_ptr<WriteBackend> backend,
                                                          const linux_service::Roots& roots);

// The request handler: a NUL-terminated request text (null counts as empty; bytes that are not
// UTF-8 become U+FFFD) handled under the slot's lock; answers the compact JSON of one result
// event as a malloc'd text the caller frees. Never returns null; ends the process with "xpc ctx"
// or "xpc ctx set" when the slot is broken or empty, which the start order rules out.
char* on_json(const char* request);

}  // namespace kvib::xpc
