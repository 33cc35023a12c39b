// kvib_polkit_agent PID
//
// A polkit authentication agent for the process PID (run as root), for the tests: a person at
// the desktop whose answer the test gives. It registers with polkitd on the system bus for that
// one process (RegisterAuthenticationAgent with a unix-process subject) and prints
// "registered"; when polkitd hands it a question (BeginAuthentication) it prints
// "asked ACTION_ID MESSAGE" (the message as polkitd gives it, details substituted) and waits
// for a line on standard input:
//   "yes"      the person authenticated: polkitd is told so for the question's first identity
//              (AuthenticationAgentResponse2, as polkit's own privileged helper does), then the
//              question is completed;
//   "dismiss"  the person closed the dialog: the question ends with polkit's Cancelled error,
//              which polkitd reports as dismissed.
// It prints "answered" once polkitd has taken the answer. It ends at the end of its input.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

constexpr const char* agent_path = "/jp/zelkor/kvib/TestAgent";
constexpr const char* authority = "org.freedesktop.PolicyKit1";
constexpr const char* authority_path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* authority_interface = "org.freedesktop.PolicyKit1.Authority";

constexpr const char* agent_xml =
    "<node>"
    "  <interface name='org.freedesktop.PolicyKit1.AuthenticationAgent'>"
    "    <method name='BeginAuthentication'>"
    "      <arg type='s' name='action_id' direction='in'/>"
    "      <arg type='s' name='message' direction='in'/>"
    "      <arg type='s' name='icon_name' direction='in'/>"
    "      <arg type='a{ss}' name='details' direction='in'/>"
    "      <arg type='s' name='cookie' direction='in'/>"
    "      <arg type='a(sa{sv})' name='identities' direction='in'/>"
    "    </method>"
    "    <method name='CancelAuthentication'>"
    "      <arg type='s' name='cookie' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

struct Agent {
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // The question waiting for the test's word, with its cookie and first identity.
  GDBusMethodInvocation* asked = nullptr;
  std::string cookie;
  GVariant* identity = nullptr;
};

void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Field 22 of /proc/PID/stat, after the command in parentheses: the start time polkit compares.
guint64 start_time_of(const char* pid) {
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 22 && rest >> field; ++n) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto& agent = *static_cast<Agent*>(data);
  if (std::strcmp(method, "CancelAuthentication") == 0) {
    if (agent.asked) {
      g_dbus_method_invocation_return_dbus_error(agent.asked, "org.freedesktop.PolicyKit1.Error.Cancelled", "cancelled");
      agent.asked = nullptr;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar *action_id = nullptr, *message = nullptr, *cookie = nullptr;
  GVariant* identities = nullptr;
  g_variant_get(params, "(&s&s&s@a{ss}&s@a(sa{sv}))", &action_id, &message, nullptr, nullptr, &cookie, &identities);
  if (agent.asked || g_variant_n_children(identities) == 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.PolicyKit1.Error.Failed", "busy");
    g_variant_unref(identities);
    return;
  }
  agent.asked = invocation;
  agent.cookie = cookie;
  if (agent.identity) g_variant_unref(agent.identity);
  agent.identity = g_variant_get_child_value(identities, 0);
  g_variant_unref(identities);
  say(std::string("asked ") + action_id + " " + message);
}

void answer_yes(Agent& agent) {
  GError* error = nullptr;
  GVariant* done = g_dbus_connection_call_sync(
      agent.bus, authority, authority_path, authority_interface, "AuthenticationAgentResponse2",
      g_variant_new("(us@(sa{sv}))", static_cast<guint32>(::getuid()), agent.cookie.c_str(), agent.identity), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!done) {
    say(std::string("error ") + error->message);
    g_error_free(error);
    g_dbus_method_invocation_return_dbus_error(agent.asked, "org.freedesktop.PolicyKit1.Error.Failed", "no response");
  } else {
    g_variant_unref(done);
    g_dbus_method_invocation_return_value(agent.asked, nullptr);
    say("answered");
  }
  agent.identity = nullptr;
  agent.asked = nullptr;
}

gboolean on_input(GIOChannel* input, GIOCondition, gpointer data) {
  auto& agent = *static_cast<Agent*>(data);
  gchar* line = nullptr;
  if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(agent.loop);
    return FALSE;
  }
  const std::string word = g_strstrip(line);
  g_free(line);
  if (!agent.asked) {
    say("error nothing asked");
  } else if (word == "yes") {
    answer_yes(agent);
  } else if (word == "dismiss") {
    g_dbus_method_invocation_return_dbus_error(agent.asked, "org.freedesktop.PolicyKit1.Error.Cancelled",
                                               "the dialog was dismissed");
    agent.asked = nullptr;
    say("answered");
  } else {
    say("error unknown word " + word);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvib_polkit_agent PID\n");
    return 2;
  }
  Agent agent;
  GError* error = nullptr;
  agent.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!agent.bus) {
    std::fprintf(stderr, "kvib_polkit_agent: no system bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(agent_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(agent.bus, agent_path, node->interfaces[0], &vtable, &agent, nullptr, &error)) {
    std::fprintf(stderr, "kvib_polkit_agent: cannot export the agent: %s\n", error->message);
    return 1;
  }
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(std::atoi(argv[1]))));
  g_variant_builder_add(&subject, "{sv}", "start-time", g_variant_new_uint64(start_time_of(argv[1])));
  GVariant* registered = g_dbus_connection_call_sync(
      agent.bus, authority, authority_path, authority_interface, "RegisterAuthenticationAgent",
      g_variant_new("((sa{sv})ss)", "unix-process", &subject, "C", agent_path), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  if (!registered) {
    std::fprintf(stderr, "kvib_polkit_agent: cannot register for process %s: %s\n", argv[1], error->message);
    return 1;
  }
  g_variant_unref(registered);
  say("registered");
  agent.loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &agent);
  g_main_loop_run(agent.loop);
  return 0;
}
