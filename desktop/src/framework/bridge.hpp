// The page bridge's platform-neutral half: the per-run token, the message a
// page posts for one call, the reply that settles it, the script that carries
// events to the page, and which addresses the window may load. Every backend
// speaks to ipc.js through these.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_desktop::framework {

// The program's own URI scheme, the origin its pages are served from, and the
// name of the script-message channel ipc.js posts to.
inline constexpr std::string_view kScheme = "korvane";
inline constexpr std::string_view kOrigin = "korvane://localhost";
inline constexpr std::string_view kChannel = "korvane";
// Stands in ipc.js for the token until the script is injected.
inline constexpr std::string_view kTokenPlaceholder = "@KORVANE_IPC_TOKEN@";

// The most a message from the page may carry, in bytes of UTF-8. The largest
// call the page makes (the wizard's settings and choices) is a few
// kilobytes. A message near this size is no call of the page's: reading it
// would hold the UI thread for seconds, and WebKit's own handling of a
// string of several megabytes in the program's process has been seen to end
// it. ipc.js refuses such a call before it posts anything, and the program
// refuses such a message before it parses it.
inline constexpr std::size_t kMaxIpcMessageBytes = std::size_t{4} << 20;
// The error such a call is rejected with.
inline constexpr std::string_view kIpcMessageTooLarge =
    "IPC call refused: its message is larger than 4 MiB, more than any call of this program carries";
// Stand in ipc.js for the bound (in a text) and for the refusal's text.
inline constexpr std::string_view kMaxMessagePlaceholder = "@KORVANE_IPC_MAX_MESSAGE_BYTES@";
inline constexpr std::string_view kMessageTooLargePlaceholder = "@KORVANE_IPC_MESSAGE_TOO_LARGE@";

// 32 random lower-case hexadecimal digits, new for every run. Only the
// injected script knows it; messages without it are not answered.
std::string make_token();

// The page-side script with its token placeholder replaced by `token`, and
// the message bound's placeholders by the bound and its refusal.
std::string page_script(std::string_view script, std::string_view token);

// One call as a page posts it: the header {"token":..,"cmd":..} and, after a
// line break, the JSON text of the call's arguments as the page wrote it
// (ipc.js), or the header alone with the arguments' text as its "payload"
// (read the same). It needs no call number: each message has its own reply
// channel.
struct Envelope {
  std::string command;
  // The JSON text of the call's argument object; nullopt when the call sent a
  // byte payload (ipc.js posts null then).
  std::optional<std::string> payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads a posted message. Answers nullopt (the message is ignored) unless its
// header, the text up to its first line break (all of it when it has none),
// is a JSON object carrying exactly `token` as a text and a text `cmd`. The
// text after that line break is the arguments' JSON text, read later by the
// command; a header followed by arguments may carry no `payload`. A header
// alone whose `payload` is not a text means a byte payload. Other keys are
// ignored.
std::optional<Envelope> parse_envelope(std::string_view text, std::string_view token);

// Replies and events reach the page by two ways (a reply through the message
// channel's reply, an event as a script run in the page) that WebKit does not
// keep in order between them, so each carries `seq`: its place among
// everything sent to the current page, counted from 1. ipc.js hands them to
// the page's code in that order.

// The reply that settles a call in the page, handed back through the message
// channel's reply: `[seq,ok,value]` as JSON text. ipc.js resolves the call
// with `value`, or rejects it with `value` when `ok` is false.
std::string reply_text(std::uint64_t seq, bool ok, const nlohmann::ordered_json& value);
// The script that hands `payload` to the page's listeners of `event`.
std::string event_script(std::uint64_t seq, std::string_view event, const nlohmann::ordered_json& payload);
// The same with the payload already written out as JSON text.
std::string event_script_with_text(std::uint64_t seq, std::string_view event, std::string_view payload_text);

// The address window `main` loads first: `path` under the program's origin.
std::string start_url(std::string_view path);

// True for a page served under the program's own scheme: only these pages
// are answered over IPC.
bool is_own_page(std::string_view uri);

// What happens to a navigation the page (or the user) asks for.
enum class Navigation {
  Load,         // the program's own pages and about:blank load in the window
  OpenOutside,  // an http(s) link the user followed, or a new-window request:
                // handed to the system opener, the window stays
  Refuse,       // everything else, every other new window included
};
Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture);

// Whether the user asked for a link in another window: a browser opens a
// link in a new tab or window on a press of any pointer button but the first
// (`mouse_button` 2 and up; 0 when no button took part) and on a click with
// a modifier held. Such a navigation is a new-window request: never loaded
// in the window itself, which would load the page anew.
bool asks_for_new_window(unsigned mouse_button, bool modifier_held);

}  // namespace korvane_desktop::framework
