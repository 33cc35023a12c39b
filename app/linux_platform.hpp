// The application's platform layer on Linux: the helper's service status and registration through
// systemctl, the client of its service socket, and the disk-access probe. Plain functions with
// integer results and owned NUL-terminated texts, freed with kvib_xpc_cstring_free.
#pragma once

#include <cstdint>

int kvib_sm_status();
int kvib_sm_register(char** error_out);
int kvib_sm_unregister(char** error_out);
void kvib_sm_open_login_items();
int kvib_xpc_send_mach_timeout(const char* service, const char* request, std::int32_t timeout_seconds,
                               char** reply_out, char** error_out);
void kvib_xpc_cstring_free(char* text);
char* dup_cstr(const char* text);
int kvib_full_disk_access_ok();
void kvib_open_full_disk_access_settings();
