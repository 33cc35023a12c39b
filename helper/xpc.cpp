/*
 * Serves the helper's requests: listen_with stores the device snapshot and write backend in the
 * process-wide slot, registers on_json with the socket layer, then blocks in that layer's listen
 * call. Each request reaches on_json, which holds the slot's lock for the whole handle_line call,
 * so requests run one at a time. An exception that escapes while the lock is held marks the slot
 * broken through BreakOnUnwind, and any later request or listen then stops at that mark. The slot
 * must be filled before the handler is installed, because on_json aborts on an empty slot.
 */
#include "helper/xpc.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>

#include "core/text.hpp"
#include "helper/linux_service.hpp"
#include "helper/transport.hpp"
#include "kvib/settings.hpp"

namespace kvib::xpc {

CtxSlot CTX;

namespace {

[[noreturn]] void die(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Sets the broken mark when the lock is left by an exception rather than by a return.
class BreakOnUnwind {
 public:
  // The count of exceptions already in flight is taken here, so the destructor marks the slot only
  // for an unwind that began inside the lock's scope.
  explicit BreakOnUnwind(CtxSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
  ~BreakOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) slot_.broken = true;
  }

 private:
  CtxSlot& slot_;
  int exceptions_;
};

char* heap_copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) die("out of memory");
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Fills the slot, installs the handler and serves through `listen` (the layer's entry).
template <class Listen>
std::expected<void, std::string> listen_with(std::unique_ptr<DeviceSnapshot> devices,
                                             std::unique_ptr<WriteBackend> backend, Listen listen) {
  {
    std::lock_guard guard(CTX.lock);
    if (CTX.broken) return std::unexpected("poisoned lock: another task failed inside");
    CTX.ctx = XpcCtx{std::move(devices), std::move(backend)};
  }
  kvib_socket_set_handler(on_json);
  const std::string name(settings::helper_service_name);
  // c_str would cut a name with an embedded NUL short, so the layer would listen under a different
  // name.
  if (name.find('\0') != std::string::npos) return std::unexpected("service name contains a NUL byte");
  // 0: an activated service that ended once idle.
  if (const int rc = listen(name.c_str()); rc != 0) return std::unexpected("xpc listen exited rc=" + std::to_string(rc));
  return {};
}

}  // namespace

std::expected<void, std::string> listen_xpc(std::unique_ptr<DeviceSnapshot> devices,
                                            std::unique_ptr<WriteBackend> backend) {
  return listen_with(std::move(devices), std::move(backend), kvib_socket_listen_service);
}

std::expected<void, std::string> listen_xpc(std::unique_ptr<DeviceSnapshot> devices,
                                            std::unique_ptr<WriteBackend> backend,
                                            const linux_service::Roots& roots) {
  return listen_with(std::move(devices), std::move(backend),
                     [&](const char* name) { return linux_service::listen_service(name, roots); });
}

char* on_json(const char* request) {
  const std::string text = text::to_valid_utf8(request ? std::string_view(request) : std::string_view());
  std::string answer;
  {
    std::lock_guard guard(CTX.lock);
    BreakOnUnwind mark(CTX);
    if (CTX.broken) die("xpc ctx");
    if (!CTX.ctx) die("xpc ctx set");
    answer = transport::handle_line(text, *CTX.ctx->devices, *CTX.ctx->backend);
  }
  // An answer with an embedded NUL would be cut short as a C string, so an empty JSON object is
  // sent in its place.
  if (answer.find('\0') != std::string::npos) answer = "{}";
  return heap_copy(answer);
}

}  // namespace kvib::xpc
