#include "app/linux_platform.hpp"

int kvib_sm_status() { return 3; }
int kvib_sm_register(char**) { return 0; }
int kvib_sm_unregister(char**) { return 0; }
void kvib_sm_open_login_items() {}
int kvib_xpc_send_mach_timeout(const char*, const char*, std::int32_t, char**, char**) { return 2; }
void kvib_xpc_cstring_free(char*) {}
char* dup_cstr(const char*) { return nullptr; }
int kvib_full_disk_access_ok() { return 1; }
void kvib_open_full_disk_access_settings() {}
