// Preloaded into the window under test: holds WebKit's web process at its start until the
// process that started it is gone, so the window can be seen before any page has been drawn.
#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace {

[[gnu::constructor]] void hold_the_web_process() {
  if (std::strcmp(program_invocation_short_name, "WebKitWebProcess") != 0) return;
  const pid_t parent = getppid();
  // At most a minute, should the test forget to end the window.
  for (int i = 0; i < 3000 && getppid() == parent; ++i) usleep(20000);
}

}  // namespace
