// The GTK 3 / WebKitGTK 4.1 / Ayatana AppIndicator backend of the window
// framework: only the toolkit calls. Everything else (the bridge's messages
// and scripts, the ordered queue, the page generation, readiness and exit)
// is the platform-neutral engine in ../engine_base.hpp.
#include "framework/bridge.hpp"
#include "framework/engine_base.hpp"
#include "framework/gtk/tray_host.hpp"
#include "framework/tray_icon_folder.hpp"
#include "framework/web_data.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include "logging/logging.hpp"
#include "support/files.hpp"
#include "support/user_dirs.hpp"
#include "version.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace korvane_desktop::framework {

namespace {

namespace fs = std::filesystem;

// The icon theme's name for an application, shown in the tray when the
// program's own icon cannot be written anywhere.
constexpr const char* kFallbackTrayIcon = "application-x-executable";

class GtkApp final : public EngineBase {
 public:
  GtkApp(Builder builder, Context context)
      : EngineBase(std::move(builder), std::move(context)) {}

  // ---- AppHandle: window and tray operations ----

  bool has_window(std::string_view label) override { return window_for(label) != nullptr; }
  bool show_window(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    gtk_widget_show_all(w);
    return true;
  }
  bool hide_window(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    gtk_widget_hide(w);
    // Sent now: the exit hides the window before work that holds the UI thread.
    gdk_display_flush(gtk_widget_get_display(w));
    return true;
  }
  bool unminimize_window(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    gtk_window_deiconify(GTK_WINDOW(w));
    return true;
  }
  bool focus_window(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    gtk_window_present(GTK_WINDOW(w));
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
    return true;
  }
  bool start_dragging(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    GdkDisplay* display = gtk_widget_get_display(w);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, GDK_CURRENT_TIME);
    return true;
  }
  bool toggle_maximize(std::string_view label) override {
    GtkWidget* w = window_for(label);
    if (!w) return false;
    if (gtk_window_is_maximized(GTK_WINDOW(w)))
      gtk_window_unmaximize(GTK_WINDOW(w));
    else
      gtk_window_maximize(GTK_WINDOW(w));
    return true;
  }

  common::Result<void> create_tray(TrayIconSpec spec) override;
  common::Result<bool> set_tray_menu(std::string_view tray_id, const TrayMenu& menu) override;
  bool tray_shown(std::string_view tray_id) override {
    return indicator_ && tray_id == tray_id_ && tray_host_ && tray_host_->shows_icon();
  }

  // ---- Application ----

  [[noreturn]] void run() override {
    g_idle_add_full(G_PRIORITY_HIGH, &GtkApp::on_ready, this, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(sig, +[](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->exit(0);
        return G_SOURCE_REMOVE;
      }, this);
    gtk_main();
    end_process(0);
  }

 protected:
  // ---- EngineBase: the toolkit operations ----

  // Always from the main loop, never inline, so work runs after the caller
  // returns, also when the caller is on the UI thread. What the UI thread
  // queues while it handles a page's message is drained by the one drain
  // that handler asks for when it returns (on_script_message).
  void schedule_drain() override {
    if (handling_.drained_on_return()) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, this, nullptr);
  }

  void evaluate_script(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  bool has_page() const override { return view_ != nullptr; }

  common::Result<void> create_window() override;

  [[noreturn]] void end_process(int code) override {
    // Answers to the tray host (the Quit click itself) leave before the
    // process ends.
    if (indicator_) {
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    remove_tray_dir();
    std::fflush(stdout);
    std::fflush(stderr);
    // Install runs may still be working on the runtime's threads; the process
    // ends without unwinding them.
    ::_exit(code);
  }

  [[noreturn]] void die(std::string_view message) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    stop_guard();
    remove_tray_dir();
    ::_exit(101);
  }

 private:
  GtkWidget* window_for(std::string_view label) {
    return label == context().window.label && window_ ? window_ : nullptr;
  }

  static gboolean drain(gpointer self) {
    static_cast<GtkApp*>(self)->drain_queue();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_ready(gpointer self) {
    static_cast<GtkApp*>(self)->ready();
    return G_SOURCE_REMOVE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  // Writes the decoded icon into a new folder of make_tray_icon_folder.
  common::Result<void> write_tray_icon(GdkPixbuf* pixbuf);

  void remove_tray_dir() {
    if (!tray_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(tray_dir_, ec);
      tray_dir_.clear();
    }
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  MessageHandling handling_;

  // Tray.
  AppIndicator* indicator_ = nullptr;
  std::string tray_id_;
  std::function<void(std::string_view)> on_menu_;
  fs::path tray_dir_;
  std::unique_ptr<TrayHost> tray_host_;  // what shows the icon, followed from its creation
};

// Earlier builds let WebKit keep the page's website data in its default
// folder for the program: the user's data folder (XDG_DATA_HOME, else
// ~/.local/share) and the program's name as GLib has it, the name it was
// started by. The page's local storage there holds the user's language and a
// finished onboarding; it is carried over into the program's own folder
// while that holds nothing yet. The former folder is only read (a build that
// still uses it keeps working) and its cache is left behind (WebKit fills a
// new one). Start-up goes on whatever happens here.
void carry_over_former_web_data(const fs::path& to) {
  const char* name = g_get_prgname();
  const fs::path base = g_get_user_data_dir();
  const std::string_view program = name ? name : "";
  // Without an absolute home WebKit's folder lay below the working
  // directory, which is not the user's: nothing is taken from there.
  if (program.empty() || program == "." || program == ".." || !base.is_absolute()) return;
  const fs::path former = base / program;
  auto carried = web_data::carry_over(former, to);
  if (!carried) {
    common::logging::warn("korvane_desktop::framework",
                          "[Korvane] the web view's former data in {} was not carried over: {}",
                          common::logging::quoted(former.string()), carried.error().full());
    return;
  }
  if (carried->outcome == web_data::Carried::Outcome::Copied)
    common::logging::info("korvane_desktop::framework",
                          "[Korvane] carried the web view's former data over from {} to {}: {} files, {} bytes, {} "
                          "left out (neither a file nor a folder)",
                          common::logging::quoted(former.string()), common::logging::quoted(to.string()),
                          carried->files, carried->bytes, carried->skipped);
}

// A web context whose website data and cache live in the folders the
// program gave (memory only without them), never in the default context's,
// which WebKit derives from HOME. It lives as long as the program.
WebKitWebContext* new_web_context(const Context& context) {
  WebKitWebsiteDataManager* data =
      context.web_data_dir.empty() || context.web_cache_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", context.web_data_dir.c_str(),
                                            "base-cache-directory", context.web_cache_dir.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  return web_context;
}

common::Result<void> GtkApp::create_window() {
  const WindowConfig& cfg = context().window;
  const bool automation = [] {
    const char* v = std::getenv("KORVANE_WEBVIEW_AUTOMATION");
    return v && std::string_view(v) == "1";
  }();
  const std::string scheme(kScheme);

  WebKitWebContext* web_context = new_web_context(context());
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &GtkApp::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
  }

  const std::string channel(kChannel);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                   G_CALLBACK(&GtkApp::on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr))
    return common::Error("cannot register the IPC message handler");
  const std::string script = injected_script();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A page kept in the back/forward cache would come back with the bridge's
  // state of its first load while the engine counts anew for each page it
  // commits (replies and events would wait for numbers already past): going
  // back or forward loads the page afresh instead.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!view_) return common::Error("cannot create the web view");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkApp::on_context_menu), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), cfg.resizable);
  if (cfg.min_width > 0 || cfg.min_height > 0) {
    // The view's own request keeps the content from being laid out smaller,
    // and the hint tells the window manager, so a drag stops at this size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), cfg.min_width > 0 ? cfg.min_width : -1,
                                cfg.min_height > 0 ? cfg.min_height : -1);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(window_), cfg.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), cfg.focus);
  const std::string_view icon_rgba = context().window_icon_rgba;
  if (icon_rgba.size() == 32 * 32 * 4) {
    GBytes* bytes = g_bytes_new_static(icon_rgba.data(), icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, start_url(cfg.url).c_str());
  if (cfg.visible) gtk_widget_show_all(window_);
  return common::ok();
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const assets::Entry* entry = assets::resolve(app->context().assets, path ? path : "/");
  common::Result<std::string> body = entry ? assets::decompress(*entry) : common::Result<std::string>(common::Error("no start page"));
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type(assets::content_type(entry->path, *body));
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // WebKit hands a middle click or a Ctrl/Shift click on a link over as an
  // ordinary navigation of this view, which would load it in place.
  constexpr guint kNewWindowModifiers =
      GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  const bool new_window =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      asks_for_new_window(webkit_navigation_action_get_mouse_button(action),
                          (webkit_navigation_action_get_modifiers(action) & kNewWindowModifiers) != 0);
  const bool load = static_cast<GtkApp*>(self)->navigation_requested(
      uri ? uri : "", new_window, webkit_navigation_action_is_user_gesture(action));
  if (load)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (event == WEBKIT_LOAD_COMMITTED) {
    app->page_committed();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    common::logging::debug("korvane_desktop::framework", "[Korvane] page loaded: {}", webkit_web_view_get_uri(app->view_));
  }
}

// The page is the program's own screen, not a document to browse: a right
// click (or the menu key) opens no menu, so nothing offers Back, Forward,
// Stop or Reload, which would drop the page and all it holds. Selected text
// is still copied with the keyboard.
gboolean GtkApp::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

gboolean GtkApp::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  return app->close_requested(app->context().window.label) ? TRUE : FALSE;
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context().identity.name.c_str());
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<GtkApp*>(data)->view_;
                   }),
                   app);
}

namespace {

// A call's reply channel, held until the engine answers or drops the call.
struct OwedReply {
  WebKitScriptMessageReply* reply;
  explicit OwedReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  OwedReply(const OwedReply&) = delete;
  OwedReply& operator=(const OwedReply&) = delete;
  // Unanswered, WebKit settles the page's promise with no value, which the
  // page leaves pending.
  ~OwedReply() { webkit_script_message_reply_unref(reply); }
};

// The start of a text message too long for a call, taken without making the
// whole text (which alone costs the UI thread most of a second for 10 MB);
// nothing for one within the bound. Its length in UTF-16 code units is a
// floor of its length in UTF-8 bytes.
std::optional<std::string> oversized_head(JSCValue* message) {
  JSCValue* length = jsc_value_object_get_property(message, "length");
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  if (!(units > static_cast<double>(kMaxIpcMessageBytes))) return std::nullopt;
  JSCValue* head = jsc_value_object_invoke_method(message, "slice", G_TYPE_INT, 0, G_TYPE_INT, 256, G_TYPE_NONE);
  char* text = jsc_value_is_string(head) ? jsc_value_to_string(head) : nullptr;
  g_object_unref(head);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  if (!jsc_value_is_string(message)) return TRUE;
  const char* uri = app->view_ ? webkit_web_view_get_uri(app->view_) : nullptr;
  // Nothing of the message (its value or its script context) is kept past
  // this handler, and no script value is made for the reply: its text (valid
  // UTF-8, as reply_text writes it) goes back as the reply's error message,
  // which WebKit carries as a plain string and ipc.js reads as the reply. A
  // script value needs a script context, a whole JavaScript engine: one held
  // for late replies, or one of the program's own beside WebKit's, ended in a
  // crash when an engine was torn down (README.md beside this file).
  auto owed = std::make_shared<OwedReply>(reply);
  EngineBase::Respond respond = [owed](const std::string& answer) {
    webkit_script_message_reply_return_error_message(owed->reply, answer.c_str());
  };
  bool nested = false;
  {
    MessageHandling::Scope handling(app->handling_);
    nested = handling.nested();
    if (const std::optional<std::string> head = oversized_head(message)) {
      app->refuse_oversized_message(*head, uri ? uri : "", std::move(respond));
    } else {
      char* text = jsc_value_to_string(message);
      app->handle_message(text ? text : "", uri ? uri : "", std::move(respond));
      g_free(text);
    }
  }
  // A main-thread command has answered by now: its reply, behind whatever was
  // queued before it, leaves in one drain once this handler has returned.
  // WebKit settles a reply given after its handler returned sooner than one
  // given from inside it (a round trip of 0.24 ms instead of 0.37 ms).
  if (!nested) g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain, app, nullptr);
  return TRUE;
}

// ---- tray ----

namespace {

struct MenuItemData {
  GtkApp* app;
  std::string id;
};

}  // namespace

common::Result<bool> GtkApp::set_tray_menu(std::string_view tray_id, const TrayMenu& menu) {
  if (!indicator_ || tray_id != tray_id_) return false;
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (!w) return common::Error("cannot create a tray menu item");
    if (!item.separator) {
      auto* data = new MenuItemData{this, item.id};
      g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                              // Handled from the queue, so the tray host's request is answered
                              // before the handler acts (Quit ends the process).
                              auto* d = static_cast<MenuItemData*>(p);
                              d->app->post([app = d->app, id = d->id] {
                                if (app->on_menu_) app->on_menu_(id);
                              });
                            }),
                            data, +[](gpointer p, GClosure*) { delete static_cast<MenuItemData*>(p); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), w);
  }
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  return true;
}

common::Result<void> GtkApp::write_tray_icon(GdkPixbuf* pixbuf) {
  KORVANE_TRY(fs::path dir, make_tray_icon_folder(context().run_dir));
  tray_dir_ = dir;
  const fs::path icon_file = dir / "korvane-tray.png";
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", &error, nullptr)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    remove_tray_dir();
    return common::Error(why).context("writing the tray icon " + icon_file.string());
  }
  return common::ok();
}

common::Result<void> GtkApp::create_tray(TrayIconSpec spec) {
  if (indicator_) return common::Error(fmt::format("tray icon {} already exists", spec.id));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(spec.png.data()),
                                              spec.png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string why = error ? error->message : "not a PNG image";
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
    return common::Error(fmt::format("decoding the tray icon: {}", why));
  }
  // The indicator takes an icon file: write the decoded icon into a private
  // folder of the user's own (make_tray_icon_folder), removed at exit. Where
  // none can be had the tray still shows, with the icon theme's icon for an
  // application: the tray is how a hidden window comes back.
  auto written = write_tray_icon(pixbuf);
  g_object_unref(loader);
  if (written) {
    indicator_ = app_indicator_new_with_path("korvane-desktop", "korvane-tray",
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray_dir_.c_str());
  } else {
    common::logging::warn("korvane_desktop::framework", "[Korvane] the tray shows the theme's icon {}: {}",
                          kFallbackTrayIcon, written.error().full());
    indicator_ = app_indicator_new("korvane-desktop", kFallbackTrayIcon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  if (!indicator_) return common::Error("cannot create the tray icon");
  // AppIndicator has no tooltip; its title is what hosts show in its place.
  app_indicator_set_title(indicator_, spec.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_id_ = spec.id;
  on_menu_ = std::move(spec.on_menu);
  tray_host_ = std::make_unique<TrayHost>(indicator_);
  auto set = set_tray_menu(tray_id_, spec.menu);
  if (!set) return std::move(set).error();
  return common::ok();
}

// The toolkit's libraries (dconf, the accessibility bus) write into
// XDG_RUNTIME_DIR, and make it when it is missing, whoever it belongs to. One
// that is not a folder of the user's alone gives way, before the toolkit
// starts, to the runtime folder of the user's logins, or to none (they then
// keep to the user's cache folder).
void keep_the_toolkit_out_of_foreign_runtime_folders() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || common::user_dirs::runtime_dir()) return;
  const std::string named(value);
  const auto login = common::user_dirs::login_runtime_dir();
  if (login) {
    ::setenv("XDG_RUNTIME_DIR", login->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  common::logging::info("korvane_desktop::framework", "[Korvane] XDG_RUNTIME_DIR {} is not a folder of this user alone; using {}",
                        common::logging::quoted(named), login ? common::logging::quoted(login->string()) : "none");
}

}  // namespace

common::Result<std::unique_ptr<Application>> build(Builder builder, Context context) {
  keep_the_toolkit_out_of_foreign_runtime_folders();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return common::Error(fmt::format("cannot open display: {}", display ? display : ""));
  }
  const bool guarded = builder.single_instance;
  const std::string identifier = context.identity.identifier;
  const fs::path run_dir = context.run_dir;
  const fs::path web_data_dir = context.web_data_dir;
  auto app = std::make_unique<GtkApp>(std::move(builder), std::move(context));
  if (guarded) {
    single_instance::Message message;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    message.cwd = ec ? "" : cwd.string();
    // The command line as the kernel recorded it, the program path first.
    std::string cmdline = common::files::read_file("/proc/self/cmdline").bytes;
    std::string_view rest(cmdline);
    while (!rest.empty()) {
      auto nul = rest.find('\0');
      message.args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
    GtkApp* raw = app.get();
    auto startup = single_instance::Startup::check(
        single_instance::socket_path(identifier, run_dir), message,
        [raw](single_instance::Message m) {
          if (raw->hooks().second_launch) raw->hooks().second_launch(*raw, m);
        });
    if (startup.outcome == single_instance::Startup::Outcome::HandedOver) return std::unique_ptr<Application>();
    app->set_guard(std::move(startup.guard));
  }
  // Once, in the instance that runs, after GTK has taken the program's name
  // and before any web view opens the folder.
  if (!web_data_dir.empty()) carry_over_former_web_data(web_data_dir);
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace korvane_desktop::framework
