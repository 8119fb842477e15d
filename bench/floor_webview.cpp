// The start-up benchmark's independent floor: the least a WebKitGTK program
// does to show the program's front end. Written against GTK and WebKitGTK
// alone, it links nothing of the program. It
//
// - serves the built front end (a desktop-ui/dist folder) under the same
//   korvane://localhost/ scheme with the same rules: a trailing "/" dropped,
//   the path percent-decoded, then the path, path + ".html",
//   path + "/index.html" and "/index.html" tried in turn;
// - injects a minimal page-side bridge (floor_ipc.js) that gives the page the
//   same window.__KORVANE_IPC__ calls and posts each call to WebKit's reply
//   channel for script messages;
// - answers each command with the reply recorded from the program for that
//   command (a JSON file of {"<command>": {"ok": bool, "value": <JSON>}});
//   a command without a recorded reply stays unanswered.
//
//   floor_webview --dist DIR --script floor_ipc.js --replies FILE [--log-calls]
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

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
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

// One call from the page: {cmd, args}. Answered at once with the recorded
// reply; a command without one is logged and left unanswered.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* cmd_value = jsc_value_object_get_property(message, "cmd");
  char* cmd = jsc_value_is_string(cmd_value) ? jsc_value_to_string(cmd_value) : nullptr;
  g_object_unref(cmd_value);
  if (!cmd) return TRUE;
  if (g_floor.log_calls) {
    JSCValue* args = jsc_value_object_get_property(message, "args");
    char* args_json = jsc_value_to_json(args, 0);
    std::printf("command %s %s\n", cmd, args_json ? args_json : "null");
    std::fflush(stdout);
    g_free(args_json);
    g_object_unref(args);
  }
  auto found = g_floor.replies.find(std::string_view(cmd));
  if (found != g_floor.replies.end()) {
    JSCValue* text = jsc_value_new_string(jsc_value_get_context(message), found->second.c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
  } else {
    // Kept so that the page's promise stays pending.
    webkit_script_message_reply_ref(reply);
  }
  g_free(cmd);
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
    } else {
      std::fprintf(stderr, "usage: floor_webview --dist DIR --script FILE --replies FILE [--log-calls]\n");
      return 2;
    }
  }
  std::string script;
  if (g_floor.dist.empty() || !read_file(script_path, script)) {
    std::fprintf(stderr, "floor_webview: needs --dist and a readable --script\n");
    return 2;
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
