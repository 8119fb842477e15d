#!/usr/bin/python3
"""Writes or reads the page's local storage the way builds of the program
before its own web view folders kept it: through WebKit's default web
context, whose website data lives in WebKit's default folder for the program
($XDG_DATA_HOME, else ~/.local/share, then the program's name as GLib knows
it: the name it was started by). Real WebKit writes the data, so the end-to-end
tests meet exactly what such a build left behind.

    webkit_default_storage.py --program-name korvane-desktop store korvane.locale=zh-CN ...
    webkit_default_storage.py --program-name korvane-desktop read korvane.locale ...

`read` prints the values as a JSON object (null for a key not stored). Runs
under the caller's DISPLAY, HOME and XDG_* variables; ends with status 1 when
the page has not answered within a minute.
"""

import argparse
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

# The page's origin in the program: its own scheme, secure and CORS-enabled.
SCHEME = "korvane"
PAGE = b"""<!doctype html><html><body><script>
const { items, keys } = JSON.parse(decodeURIComponent(location.hash.slice(1)));
for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
const values = Object.fromEntries(keys.map((key) => [key, localStorage.getItem(key)]));
window.webkit.messageHandlers.done.postMessage(JSON.stringify(values));
</script></body></html>"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program-name", required=True, help="the program's name, as GLib takes it from its start")
    parser.add_argument("action", choices=["store", "read"])
    parser.add_argument("items", nargs="+", help="key=value to store, or the keys to read")
    args = parser.parse_args()
    if args.action == "store":
        items = dict(item.split("=", 1) for item in args.items)
        keys = list(items)
    else:
        items, keys = {}, args.items

    GLib.set_prgname(args.program_name)
    Gtk.init(None)
    context = WebKit2.WebContext.get_default()

    def serve(request):
        stream = Gio.MemoryInputStream.new_from_data(PAGE)
        request.finish(stream, len(PAGE), "text/html")

    context.register_uri_scheme(SCHEME, serve)
    security = context.get_security_manager()
    security.register_uri_scheme_as_secure(SCHEME)
    security.register_uri_scheme_as_cors_enabled(SCHEME)

    answer = {}
    content = WebKit2.UserContentManager()

    def done(_manager, result):
        answer["values"] = json.loads(result.get_js_value().to_string())
        Gtk.main_quit()

    content.connect("script-message-received::done", done)
    content.register_script_message_handler("done")
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.Window()
    window.add(view)
    window.show_all()
    fragment = GLib.uri_escape_string(json.dumps({"items": items, "keys": keys}), None, False)
    view.load_uri(f"{SCHEME}://localhost/#{fragment}")
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    if "values" not in answer:
        print("the page did not answer", file=sys.stderr)
        return 1
    print(json.dumps(answer["values"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
