// WebKit automation for the benchmarks' own windows, allowed as the program
// allows it (KORVANE_WEBVIEW_AUTOMATION=1), so that WebKitWebDriver can drive
// them. Only WebKitGTK: the independent floor includes it too.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace korvane_bench {

// Whether the environment asks for automation.
inline bool automation_requested() {
  const char* value = std::getenv("KORVANE_WEBVIEW_AUTOMATION");
  return value && std::strcmp(value, "1") == 0;
}

// Allows automation in `context`; a session drives the view `*view` holds
// by then, under the application name `name`.
inline void allow_automation(WebKitWebContext* context, const char* name, WebKitWebView** view) {
  struct Target {
    const char* name;
    WebKitWebView** view;
  };
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect_data(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* target = static_cast<Target*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, target->name);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer held) {
                           return *static_cast<WebKitWebView**>(held);
                         }),
                         target->view);
      }),
      new Target{name, view}, +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
}

}  // namespace korvane_bench
