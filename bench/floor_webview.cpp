// The start-up benchmark's independent floor: the least a WebKitGTK program
// does to show the program's front end. Written against GTK and WebKitGTK
// alone, it links nothing of the program. It
//
// - serves the built front end (a desktop-ui/dist folder) under the same
//   korvane://localhost/ scheme with the same rules: a trailing "/" dropped,
//   the path percent-decoded, then the path, path + ".html",
//   path + "/index.html" and "/index.html" tried in turn;
// - injects a minimal page-side bridge (floor_ipc.js) that gives the page the
//   same window.__KORVANE_IPC__ calls and posts each call as JSON text,
//   {cmd, args}, to WebKit's reply channel for script messages; each message
//   is read with nlohmann/json;
// - answers each command with the reply recorded from the program for that
//   command (a JSON file of {"<command>": {"ok": bool, "value": <JSON>}});
//   a command without a recorded reply stays unanswered;
// - keeps the page's event subscriptions ("plugin:event|listen" answers a
//   new listener id, "plugin:event|unlisten" ends one, "plugin:event|emit"
//   sends its event to them before it answers) and, given
//   --flood-child, answers "start_startkit_install" at once and then runs
//   that program: every line it writes becomes one "startkit-progress" event
//   (the payload --flood-event gives, the line appended to its "message"),
//   and its end
//   one "startkit-complete" event {"status":"complete"}. An event is a
//   script run in the page, __emit(event, payload), sent only while the page
//   listens to it.
//
//   floor_webview --dist DIR --script floor_ipc.js --replies FILE [--log-calls]
//                 [--flood-child PROGRAM --flood-event JSON]
//
// It prints "page loaded" when the page has finished loading and, with
// --log-calls, "command <name> <arguments as JSON>" for every call, then runs
// until it is signalled. With KORVANE_WEBVIEW_AUTOMATION=1 it allows WebKit
// automation, as the program does, so that WebKitWebDriver can drive it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "webview_automation.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

struct Floor {
  std::string dist;
  // Command name -> the reply text handed to the page: [ok, value] as JSON.
  std::map<std::string, std::string, std::less<>> replies;
  bool log_calls = false;
  WebKitWebView* view = nullptr;
  // Event name -> how many listeners the page has for it.
  std::map<std::string, int, std::less<>> listening;
  std::uint64_t last_listener = 0;
  // The flood: the child to run and the event payload each line is sent in.
  std::string flood_child;
  nlohmann::ordered_json flood_event;
  std::string flood_prefix;  // the payload's "message" before the line
};

Floor g_floor;

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = std::move(text).str();
  return true;
}

const char* content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// The file under the front end's folder that answers `request_path`, read
// into `body`; false when none does. Paths that climb out of the folder
// answer nothing.
bool resolve(std::string_view request_path, std::string& file, std::string& body) {
  if (request_path.ends_with("/")) request_path.remove_suffix(1);
  char* decoded = g_uri_unescape_segment(request_path.data(), request_path.data() + request_path.size(), nullptr);
  std::string path = decoded ? decoded : "";
  g_free(decoded);
  if (path.find("..") != std::string::npos) return false;
  if (path.empty()) path = "/index.html";
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    file = g_floor.dist + candidate;
    if (g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR) && read_file(file, body)) return true;
  }
  return false;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string file, body;
  if (!resolve(path ? path : "/", file, body)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   content_type(file));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Sends `event` to the page's listeners of it, if it has any.
template <class Json>
void send_event(std::string_view event, const Json& payload) {
  auto listening = g_floor.listening.find(event);
  if (listening == g_floor.listening.end() || listening->second == 0) return;
  const std::string script = "window.__KORVANE_IPC__.__emit(" + nlohmann::json(event).dump() + "," + payload.dump() + ")";
  webkit_web_view_evaluate_javascript(g_floor.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// One "startkit-progress" event per line of the flood child's output.
void send_lines(std::string& pending, bool at_end) {
  auto send = [](std::string_view line) {
    g_floor.flood_event["message"] = g_floor.flood_prefix + std::string(line);
    send_event("startkit-progress", g_floor.flood_event);
  };
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    send(std::string_view(pending).substr(start, nl - start));
  pending.erase(0, start);
  if (at_end && !pending.empty()) {
    send(pending);
    pending.clear();
  }
}

// Runs the flood child and reads its output on the main loop.
bool start_flood() {
  const char* argv[] = {g_floor.flood_child.c_str(), nullptr};
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                nullptr, nullptr, &out, nullptr, &error)) {
    std::fprintf(stderr, "floor_webview: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_unix_fd_add(out, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                +[](gint fd, GIOCondition, gpointer data) -> gboolean {
                  auto* pending = static_cast<std::string*>(data);
                  char buffer[65536];
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n > 0) {
                    pending->append(buffer, static_cast<std::size_t>(n));
                    send_lines(*pending, false);
                    return G_SOURCE_CONTINUE;
                  }
                  if (n < 0 && errno == EINTR) return G_SOURCE_CONTINUE;
                  send_lines(*pending, true);
                  send_event("startkit-complete", nlohmann::ordered_json{{"status", "complete"}});
                  ::close(fd);
                  delete pending;
                  return G_SOURCE_REMOVE;
                },
                new std::string());
  return true;
}

// What the floor answers to `cmd` itself, as [ok, value] text; nullopt for
// the recorded replies.
std::optional<std::string> own_answer(const std::string& cmd, const nlohmann::json& args) {
  if (cmd == "plugin:event|listen" && args.contains("event") && args["event"].is_string()) {
    ++g_floor.listening[args["event"].get<std::string>()];
    return "[true," + std::to_string(++g_floor.last_listener) + "]";
  }
  if (cmd == "plugin:event|unlisten" && args.contains("event") && args["event"].is_string()) {
    auto listening = g_floor.listening.find(args["event"].get<std::string>());
    if (listening != g_floor.listening.end() && listening->second > 0) --listening->second;
    return "[true,null]";
  }
  if (cmd == "plugin:event|emit" && args.contains("event") && args["event"].is_string()) {
    send_event(args["event"].get<std::string>(), args.contains("payload") ? args["payload"] : nlohmann::json());
    return "[true,null]";
  }
  if (cmd == "start_startkit_install" && !g_floor.flood_child.empty()) {
    if (!start_flood()) return "[false,\"cannot start the flood child\"]";
    return "[true,null]";
  }
  return std::nullopt;
}

// One call from the page: {cmd, args} as JSON text. Answered at once; a
// command without an answer is logged and left unanswered.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_string(message)) return TRUE;
  char* text = jsc_value_to_string(message);
  const nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) return TRUE;
  const std::string& cmd = call["cmd"].get_ref<const std::string&>();
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  const nlohmann::json& args = call.contains("args") ? call["args"] : kNoArgs;
  if (g_floor.log_calls) {
    std::printf("command %s %s\n", cmd.c_str(), args.dump().c_str());
    std::fflush(stdout);
  }
  std::optional<std::string> own = own_answer(cmd, args);
  const std::string* answer = own ? &*own : nullptr;
  if (!answer) {
    auto found = g_floor.replies.find(cmd);
    if (found != g_floor.replies.end()) answer = &found->second;
  }
  if (answer) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), answer->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    // Kept so that the page's promise stays pending.
    webkit_script_message_reply_ref(reply);
  }
  return TRUE;
}

bool load_replies(const std::string& path) {
  std::string text;
  if (!read_file(path, text)) return false;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return false;
  for (const auto& [cmd, reply] : parsed.items()) {
    if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) return false;
    g_floor.replies[cmd] = nlohmann::json::array({reply["ok"], reply.value("value", nlohmann::json())}).dump();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, replies_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--log-calls") {
      g_floor.log_calls = true;
    } else if (i + 1 < argc && arg == "--dist") {
      g_floor.dist = argv[++i];
    } else if (i + 1 < argc && arg == "--script") {
      script_path = argv[++i];
    } else if (i + 1 < argc && arg == "--replies") {
      replies_path = argv[++i];
    } else if (i + 1 < argc && arg == "--flood-child") {
      g_floor.flood_child = argv[++i];
    } else if (i + 1 < argc && arg == "--flood-event") {
      g_floor.flood_event = nlohmann::ordered_json::parse(argv[++i], nullptr, false);
    } else {
      std::fprintf(stderr,
                   "usage: floor_webview --dist DIR --script FILE --replies FILE [--log-calls]\n"
                   "                     [--flood-child PROGRAM --flood-event JSON]\n");
      return 2;
    }
  }
  std::string script;
  if (g_floor.dist.empty() || !read_file(script_path, script)) {
    std::fprintf(stderr, "floor_webview: needs --dist and a readable --script\n");
    return 2;
  }
  if (!g_floor.flood_child.empty()) {
    if (!g_floor.flood_event.is_object()) {
      std::fprintf(stderr, "floor_webview: --flood-child needs --flood-event with a JSON object\n");
      return 2;
    }
    if (g_floor.flood_event.contains("message") && g_floor.flood_event["message"].is_string())
      g_floor.flood_prefix = g_floor.flood_event["message"].get<std::string>();
  }
  if (!replies_path.empty() && !load_replies(replies_path)) {
    std::fprintf(stderr, "floor_webview: %s is not a file of recorded replies\n", replies_path.c_str());
    return 2;
  }
  gtk_init(&argc, &argv);
  const bool automation = korvane_bench::automation_requested();

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "korvane", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvane");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvane");
  if (automation) korvane_bench::allow_automation(context, "floor_webview", &g_floor.view);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::korvane", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korvane", nullptr);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
  g_floor.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_floor.view));
  g_signal_connect(g_floor.view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("page loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  webkit_web_view_load_uri(g_floor.view, "korvane://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
