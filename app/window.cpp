#include "app/window.hpp"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "kvib/settings.hpp"

namespace kvib {

namespace {

constexpr const char* scheme = "kvib";
constexpr const char* message_handler = "kvib";

// The page's one global object: invoke(command, args) → Promise of the answer, rejected with the
// error text; listen(event, handler) → Promise of a function that ends the subscription. Events
// arrive through __kvibEmit, which only the window calls.
constexpr const char* bridge_script = R"js((() => {
  const post = (message) => window.webkit.messageHandlers.kvib.postMessage(message);
  const listeners = new Map();
  let nextId = 1;
  // An ordinary global: tests may replace it or parts of it; the page looks it up at every use.
  window.__KVIB__ = {
    invoke(command, args) {
      return post({ cmd: String(command), args: args === undefined ? {} : args }).then(
        (answer) => JSON.parse(answer),
        (error) => { throw (error && typeof error.message === "string") ? error.message : String(error); });
    },
    listen(event, handler) {
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(id);
      });
    },
  };
  // Events reach the listeners through this one fixed function, whatever became of the object.
  Object.defineProperty(window, "__kvibEmit", {
    value(event, payload) {
      const handlers = listeners.get(event);
      if (!handlers) return;
      for (const [id, handler] of [...handlers]) {
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  });
})();)js";

// Every end of the window's run: what was written to standard output and error leaves, then the
// process ends at once with `status`, running no static destructor and no exit handler. WebKit's
// threads and the worker threads of the page commands (app/commands.cpp) may still be at work and
// would find freed what those tear down; nothing of ours needs them, and a write in progress is
// the helper's to finish. std::cout writes through to stdout (the streams stay synchronised with
// stdio), so the two flushes cover it.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fatal(std::string_view why) {
  std::fprintf(stderr, "zelkor_kvib_app: the application cannot be run: %.*s\n", static_cast<int>(why.size()),
               why.data());
  end_process(101);
}

// Hands a closure to the GTK main loop from any thread. Always queued, never run in place, so
// events and answers keep the order in which they were posted.
void post_to_main(std::function<void()> f) {
  auto* boxed = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Window {
  AppConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  commands::Context commands;
};

Window* the_window = nullptr;

// Delivers one event to the page; on the main thread only.
void deliver_event(std::string_view event, const std::string& payload_json) {
  std::string call = "window.__kvibEmit && window.__kvibEmit(" + json::Value(std::string(event)).dump() + ", " +
                     payload_json + ");";
  webkit_web_view_evaluate_javascript(the_window->view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// --- the embedded page under kvib:// ---

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = the_window->config.asset(path && *path ? path : "/index.html");
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto* bytes = static_cast<std::uint8_t*>(g_malloc(asset->decompressed_size ? asset->decompressed_size : 1));
  std::size_t size = asset->decompressed_size;
  if (BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &size, bytes) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset->decompressed_size) {
    g_free(bytes);
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "embedded file %s does not decompress", path);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string type = std::string(asset->mime_type) + "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Deliberately no Content-Security-Policy: the page's inline style and script must run.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The page is ours alone: the view never navigates away from the embedded files, so the bridge
// is never offered to anything else.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, "kvib:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- the bridge: one message with reply per invocation ---

// A reply kept until its command answers; dropped on the main thread.
struct Reply {
  explicit Reply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { webkit_script_message_reply_unref(reply); }
  WebKitScriptMessageReply* reply;
};

// Answers travel as JSON texts, made in a context of our own: the message's context belongs to
// WebKit and ends with the message.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

void answer(const std::shared_ptr<Reply>& r, const commands::Answer& a) {
  if (a) {
    JSCValue* value = jsc_value_new_string(reply_context(), a->c_str());
    webkit_script_message_reply_return_value(r->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(r->reply, a.error().c_str());
  }
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto r = std::make_shared<Reply>(reply);
  char* text = jsc_value_to_json(message, 0);
  auto parsed = json::Value::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    answer(r, std::unexpected("invalid invocation: expected {cmd, args}"));
    return TRUE;
  }
  std::string name = parsed["cmd"].get<std::string>();
  json::Value args = parsed.contains("args") ? parsed["args"] : json::Value::object();
  try {
    bool handled = commands::handle(
        name, args, [r](commands::Answer a) { answer(r, a); }, the_window->commands);
    if (!handled) answer(r, std::unexpected("command " + name + " not found"));
  } catch (const std::exception& e) {
    answer(r, std::unexpected(std::string("command ") + name + " failed: " + e.what()));
  }
  return TRUE;
}

// --- automation (tests): WebKitWebDriver drives this one view ---

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return the_window->view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, the_window->config.product_name.c_str());
  const auto& v = the_window->config.semantic_version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  fatal(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
                                                           : "the web process ended unexpectedly");
}

bool automation_requested() {
  const char* v = std::getenv("KVIB_AUTOMATION");
  return v && std::strcmp(v, "1") == 0;
}

// The pixbuf holds a copy of the pixels of its own, which lives as long as it does, whatever
// becomes of the configuration the image came from.
GdkPixbuf* icon_pixbuf(const IconImage& icon) {
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  return pixbuf;
}

// The user closed the window: the run ends here, with 0, before GTK takes the window and its web
// view apart under commands that may still be running.
gboolean window_closed(GtkWidget*, GdkEvent*, gpointer) { end_process(0); }

// The toplevel is painted in the page's darkest colour from its first frame: the web view shows
// nothing until its web process has drawn the page, and the theme's light grey would flash there.
void paint_background(GtkWidget* window, const Rgba& bg) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", unsigned{bg.red},
                unsigned{bg.green}, unsigned{bg.blue}, bg.alpha / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (!gtk_css_provider_load_from_data(provider, css, -1, nullptr)) fatal("the window background cannot be set");
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Why GTK could not open a display, naming the variable of each display it tried: GDK tries
// Wayland, then X11, unless GDK_BACKEND names only one of them.
std::string no_display_text() {
  const auto set = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  const std::string backends = set("GDK_BACKEND");
  const auto allowed = [&](std::string_view backend) {
    return backends.empty() || backends.find('*') != std::string::npos || backends.find(backend) != std::string::npos;
  };
  std::string tried;
  const auto add = [&](std::string_view kind, const char* variable) {
    const std::string value = set(variable);
    if (value.empty()) return;
    tried += tried.empty() ? "cannot open the " : " nor the ";
    tried += std::string(kind) + " display " + value + " (" + variable + ")";
  };
  if (allowed("wayland")) add("Wayland", "WAYLAND_DISPLAY");
  if (allowed("x11")) add("X", "DISPLAY");
  if (!tried.empty()) return tried;
  return allowed("wayland") && allowed("x11") ? "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"
         : allowed("x11")                     ? "no display (DISPLAY is not set)"
         : allowed("wayland")                 ? "no display (WAYLAND_DISPLAY is not set)"
                                              : "no display (GDK_BACKEND " + backends + " names neither Wayland nor X11)";
}

void open_window(Window& w) {
  const bool automation = automation_requested();
  // Nothing of the web view outlives the run: no disk cache, no HSTS or other website data under
  // the user's home. The page stores nothing either.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // One page, no history to keep: the smallest cache serves it.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, scheme, serve_asset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), scheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                             nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::kvib", G_CALLBACK(on_invoke), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr))
    fatal("the page bridge cannot be registered");

  // WebKit's own hardware-acceleration policy stays: it composites on the GPU where there is one,
  // and its automation (the window tests' screenshots) needs that path on this WebKit.
  WebKitSettings* settings = webkit_settings_new();

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                        nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);
  const Rgba& bg = w.config.window.background;
  GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
  webkit_web_view_set_background_color(w.view, &colour);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(web_process_ended), nullptr);

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w.window);
  gtk_window_set_title(window, w.config.window.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(w.config.window.width), static_cast<int>(w.config.window.height));
  gtk_window_set_decorated(window, w.config.window.decorated);
  gtk_window_set_resizable(window, w.config.window.resizable);
  gtk_widget_set_name(w.window, w.config.window.label.c_str());
  paint_background(w.window, bg);
  if (GdkPixbuf* icon = icon_pixbuf(w.config.window_icon)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "delete-event", G_CALLBACK(window_closed), nullptr);
  // Destroyed any other way (nothing here does so), the window ends the run once the loop returns.
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  std::string uri = std::string(scheme) + "://app/" + w.config.window.url;
  webkit_web_view_load_uri(w.view, uri.c_str());
  gtk_widget_show_all(w.window);
  gtk_window_present(window);
}

}  // namespace

void run() { run(commands::default_work()); }

void run(commands::Work work) {
  auto config = build_config_on_own_thread();
  if (!config) {
    std::fprintf(stderr, "zelkor_kvib_app: %s\n", config.error().c_str());
    end_process(101);
  }
  // The window class is the installed program's name, which the menu entry names.
  g_set_prgname(std::filesystem::path(settings::app_program).filename().c_str());
  g_set_application_name(config->product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal(no_display_text());
  static Window window;
  window.config = std::move(*config);
  window.commands.work = std::move(work);
  window.commands.post = post_to_main;
  window.commands.emit = [](std::string_view event, std::string payload) {
    post_to_main([event = std::string(event), payload = std::move(payload)] { deliver_event(event, payload); });
  };
  the_window = &window;
  open_window(window);
  gtk_main();
  end_process(0);
}

}  // namespace kvib
