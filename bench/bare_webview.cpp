// The start-up benchmark's reference: a bare WebKitGTK window that serves the
// same embedded front end under the same scheme, injects the same page-side
// bridge, answers the page's commands through the same command table and
// shows the same tray icon, without the program's window framework (no
// single-instance guard, no navigation policy, no window decoration work, no
// permission list of its own beyond the dispatcher's). Prints "page loaded"
// when the page has finished loading and logs each command like the program
// does, then runs until it is signalled.
#include "framework/bridge.hpp"
#include "framework/assets.hpp"
#include "shell/commands.hpp"
#include "framework/event_listeners.hpp"
#include "framework/framework_commands.hpp"
#include "shell/hooks.hpp"
#include "framework/permissions.hpp"
#include "webview_automation.hpp"

#include "logging/logging.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace korvane_embedded {
std::string_view ui_asset_pack();
std::string_view ipc_script();
}  // namespace korvane_embedded

namespace {

namespace kd = korvane_desktop;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "korvane-bench-bare-window";

// The program's own command permissions, so the page's calls are answered as
// the program answers them.
kd::framework::Permissions window_permissions() {
  auto read = kd::framework::builtin_permissions();
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().full().c_str());
    std::exit(1);
  }
  return std::move(*read);
}

// Stands in for the program's window framework. Commands arrive through handle_message and go to
// the dispatcher. Answers and events come back through post, so they reach the page in the order
// they are numbered. The tray and the "main" window are the only things the handle controls here.
class BareApp final : public kd::framework::AppHandle {
 public:
  // dispatcher_ is built in the initializer list with the permissions read above, so it exists
  // before the body registers state, the framework commands and the program's commands on it.
  BareApp() : dispatcher_(*this, window_permissions()) {
    kd::register_state(state_);
    kd::framework::add_framework_commands(dispatcher_, listeners_, {"Korvane", std::string(kd::kVersion), "dev.korvane.desktop"});
    kd::register_commands(dispatcher_);
  }

  kd::framework::assets::Table table;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // One call; `reply` (held until then) settles it on the UI thread with its
  // text as the reply's error message, as the program does: no script value
  // is made for it.
  void handle_message(std::string_view text, WebKitScriptMessageReply* reply) {
    // parse_envelope checks the text against kToken, the same token page_script builds into the
    // injected bridge. A message that does not parse is dropped without an answer.
    auto message = kd::framework::parse_envelope(text, kToken);
    if (!message) return;
    // WebKit lets go of the reply once the signal handler returns. This reference keeps it alive
    // until the posted answer settles it, and the unref inside that answer balances it.
    webkit_script_message_reply_ref(reply);
    kd::framework::Invocation call{message->command, "main", std::move(message->payload)};
    dispatcher_.dispatch(call, kd::framework::Reply{[this, reply](bool ok, Json value) {
                           post([this, reply, ok, value = std::move(value)] {
                             // sent_ is incremented inside the posted work, not when the
                             // dispatcher answers. Replies and events therefore share one sequence
                             // in the order the main loop hands them to the page.
                             const std::string reply_json = kd::framework::reply_text(++sent_, ok, value);
                             webkit_script_message_reply_return_error_message(reply, reply_json.c_str());
                             webkit_script_message_reply_unref(reply);
                           });
                         }});
  }

  // ---- AppHandle ----

  void post(std::function<void()> work) override {
    // Idle sources of one priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Returning G_SOURCE_REMOVE runs each piece of work once. The destroy notify then
          // deletes the heap-allocated std::function.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  void emit(std::string_view event, const Json& payload) override {
    post([this, event = std::string(event), payload] {
      // Listeners are checked when the work runs on the main loop. A listener added between emit
      // and that moment still receives the event.
      if (listeners_.has_listeners(event)) evaluate(kd::framework::event_script(++sent_, event, payload));
    });
  }
  // "main" is the only label this handle knows.
  bool has_window(std::string_view label) override { return label == "main"; }
  bool show_window(std::string_view label) override { return with_window(label, gtk_widget_show_all); }
  bool hide_window(std::string_view label) override { return with_window(label, gtk_widget_hide); }
  bool unminimize_window(std::string_view label) override {
    return with_window(label, [](GtkWidget* w) { gtk_window_deiconify(GTK_WINDOW(w)); });
  }
  bool focus_window(std::string_view label) override {
    return with_window(label, [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }
  // Dragging and maximizing are not supported here, so both report false.
  bool start_dragging(std::string_view) override { return false; }
  bool toggle_maximize(std::string_view) override { return false; }

  common::Result<void> create_tray(kd::framework::TrayIconSpec spec) override {
    // The same icon file the program hands the indicator: the decoded PNG,
    // written into a private folder.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The loader decodes the PNG bytes. The pixbuf it yields belongs to the loader, so it is only
    // used before the loader is released at the unref below.
    bool ok = loader &&
              gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec.png.data()), spec.png.size(),
                                      nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or empty XDG_RUNTIME_DIR falls back to GLib's temporary directory. mkdtemp replaces
    // the XXXXXX in place inside dir's buffer.
    std::string dir = fmt::format("{}/korvane-bare-tray-XXXXXX", runtime && *runtime ? runtime : g_get_tmp_dir());
    if (!pixbuf || !::mkdtemp(dir.data())) {
      if (loader) g_object_unref(loader);
      return common::Error("cannot prepare the tray icon");
    }
    // The folder is recorded as soon as it exists, so remove_tray_dir deletes it even when writing
    // the icon fails.
    tray_dir_ = dir;
    const std::string file = dir + "/korvane-tray.png";
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(loader);
    if (!saved) return common::Error("cannot write the tray icon");
    // The indicator looks up the icon by name in dir, and "korvane-tray" is the stem of the file
    // written above.
    indicator_ = app_indicator_new_with_path("korvane-bare-webview", "korvane-tray",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    GtkWidget* menu = gtk_menu_new();
    // Each spec item becomes a separator or a labelled item, in spec order.
    for (const auto& item : spec.menu)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item.separator ? gtk_separator_menu_item_new()
                                                                 : gtk_menu_item_new_with_label(item.label.c_str()));
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    return common::ok();
  }
  // The new menu is not applied; the result only says whether an indicator exists.
  common::Result<bool> set_tray_menu(std::string_view, const kd::framework::TrayMenu&) override { return indicator_ != nullptr; }
  bool tray_shown(std::string_view) override { return indicator_ != nullptr; }
  // The exit code is ignored. Quitting the loop makes main clean up the tray folder and return 0.
  void exit(int) override { gtk_main_quit(); }
  const kd::framework::StateRegistry& state() const override { return state_; }

  void remove_tray_dir() {
    if (!tray_dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing at shutdown.
      std::filesystem::remove_all(tray_dir_, ec);
    }
  }

 private:
  template <class F>
  bool with_window(std::string_view label, F&& f) {
    // False for any other label, and also before main has created the window.
    if (label != "main" || !window) return false;
    f(window);
    return true;
  }
  void evaluate(const std::string& script) {
    // The script runs without waiting for a result. Length -1 means the string is NUL-terminated.
    // Nothing runs before the view exists.
    if (view) webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  kd::framework::StateRegistry state_;
  kd::framework::EventListeners listeners_;
  kd::framework::Dispatcher dispatcher_;
  AppIndicator* indicator_ = nullptr;
  std::string tray_dir_;
  // Replies and events sent to the page, in order (bridge.hpp).
  std::uint64_t sent_ = 0;
};

// serve and the script-message handler are registered without user data and reach the app through
// this. main sets it before registering either.
BareApp* g_app = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as "/".
  const auto* entry = kd::framework::assets::resolve(g_app->table, path ? path : "/");
  auto body = entry ? kd::framework::assets::decompress(*entry) : common::Result<std::string>(common::Error("no start page"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes owns the decompressed body through its free function. The stream keeps its own
  // reference, so unreffing both after finish leaves the data alive for WebKit.
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The content type comes from the entry's path and the body itself.
  std::string type(kd::framework::assets::content_type(entry->path, *owned));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  common::logging::init();
  gtk_init(&argc, &argv);
  BareApp app;
  g_app = &app;
  // The table must be in place before load_uri below makes WebKit call serve.
  auto table = kd::framework::assets::parse_pack(korvane_embedded::ui_asset_pack());
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().message().c_str());
    return 1;
  }
  app.table = std::move(*table);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "korvane", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The scheme is registered as secure and CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvane");
  // WebKit automation, for the benchmark's IPC figures.
  const bool automation = korvane_bench::automation_requested();
  // The address of view is passed because the view itself is only created further down.
  if (automation) korvane_bench::allow_automation(context, "bare_webview", &g_app->view);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::korvane",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     // Non-string messages get no answer. TRUE marks every message as handled.
                     if (!jsc_value_is_string(value)) return TRUE;
                     char* text = jsc_value_to_string(value);
                     g_app->handle_message(text ? text : "", reply);
                     g_free(text);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvane", nullptr);
  // page_script combines the embedded bridge with kToken, the same token handle_message expects.
  const std::string script = kd::framework::page_script(korvane_embedded::ipc_script(), kToken);
  // Injected at document start in the top frame, so the bridge exists before any page script runs.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 1024, 720);
  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("page loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // SIGTERM only quits the loop, so cleanup after gtk_main still runs.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  // Loading starts before the tray is set up and before the loop runs; requests are served once
  // gtk_main dispatches them.
  webkit_web_view_load_uri(app.view, "korvane://localhost/");
  // hooks::setup reaches create_tray through the AppHandle interface. If it fails, the program
  // exits with 1 before the loop starts.
  if (auto tray = kd::hooks::setup(app); !tray) {
    std::fprintf(stderr, "%s\n", tray.error().message().c_str());
    return 1;
  }
  gtk_main();
  // This only runs once gtk_main has returned, whether from exit, window destruction or SIGTERM.
  app.remove_tray_dir();
  return 0;
}
