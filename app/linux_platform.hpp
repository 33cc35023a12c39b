// The application's platform layer on Linux: the helper's service status and registration through
// systemctl, the client of its service socket, and the disk-access probe. Plain functions with
// integer results and owned NUL-terminated texts, freed with kvib_xpc_cstring_free. Each function
// sets every out-parameter it was given to null on entry; a null out-parameter means the caller
// wants no text back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The status of the helper's socket unit from `systemctl is-enabled`: 1 enabled, 0 not
// registered (disabled), 2 masked (an administrator must unmask it), 3 not found or systemctl
// cannot run.
int kvib_sm_status();
// `systemctl enable --now` of the socket unit. 1 with systemctl's standard error (trimmed) when it
// failed, else 0.
int kvib_sm_register(char** error_out);
// `systemctl disable --now` of the socket unit, which stops the service with it. 1 with systemctl's
// standard error when it failed, else 0.
int kvib_sm_unregister(char** error_out);
// There is no pane for approving services on Linux: does nothing.
void kvib_sm_open_login_items();

// Sends one request to the service `service` over its socket and waits up to `timeout_seconds`
// (below 1: 8 s) for the one reply. 0: the reply's "json" text is in `reply_out`; 1: a null
// argument; 2: no socket could be made for the service; 3: no reply in time; 4: an empty reply
// packet; 5: the service could not be reached, does not run as root, or closed the connection
// without a reply; 6: the reply holds no "json" string. Every status but 0 comes with a text.
int kvib_xpc_send_mach_timeout(const char* service, const char* request, std::int32_t timeout_seconds,
                               char** reply_out, char** error_out);
void kvib_xpc_cstring_free(char* text);
// A malloc'd copy of a NUL-terminated text; null for null or when memory runs out.
char* dup_cstr(const char* text);

// Linux has no Full Disk Access: the probe answers 1 and there is no settings pane to open.
int kvib_full_disk_access_ok();
void kvib_open_full_disk_access_settings();

namespace kvib::linux_platform {

inline constexpr std::string_view systemctl = "/usr/bin/systemctl";

// The systemd unit that registers the helper: its socket unit, which starts the service on demand.
std::string helper_socket_unit();

// Where the service `service` listens: "/run/" + service + ".sock".
std::string service_socket_path(std::string_view service);

}  // namespace kvib::linux_platform
