#include "framework/bridge.hpp"

#include "support/record.hpp"

#include <fmt/format.h>

#include <random>

namespace korvane_desktop::framework {

namespace {

using Json = nlohmann::ordered_json;

bool is_http(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

}  // namespace

std::string make_token() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

std::string page_script(std::string_view script, std::string_view token) {
  std::string out(script);
  const auto fill = [&out](std::string_view placeholder, std::string_view value) {
    if (auto pos = out.find(placeholder); pos != std::string::npos) out.replace(pos, placeholder.size(), value);
  };
  fill(kTokenPlaceholder, token);
  fill(kMaxMessagePlaceholder, std::to_string(kMaxIpcMessageBytes));
  fill(kMessageTooLargePlaceholder, kIpcMessageTooLarge);
  return out;
}

std::optional<Envelope> parse_envelope(std::string_view text, std::string_view token) {
  namespace record = common::record;
  // JSON text holds no raw line break, so the first one ends the header.
  std::optional<std::string_view> arguments;
  if (const std::size_t newline = text.find('\n'); newline != std::string_view::npos) {
    arguments = text.substr(newline + 1);
    text = text.substr(0, newline);
  }
  auto parsed = record::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const record::Value* sent_token = parsed->find("token");
  const record::Value* cmd = parsed->find("cmd");
  if (!sent_token || sent_token->kind != record::Value::Kind::String || sent_token->text != token) return std::nullopt;
  Envelope envelope;
  if (!cmd || cmd->kind != record::Value::Kind::String) return std::nullopt;
  envelope.command = cmd->text;
  const record::Value* payload = parsed->find("payload");
  if (arguments) {
    // The arguments are in one place only.
    if (payload) return std::nullopt;
    envelope.payload = std::string(*arguments);
  } else if (payload && payload->kind == record::Value::Kind::String) {
    envelope.payload = payload->text;
  }
  return envelope;
}

std::string reply_text(std::uint64_t seq, bool ok, const Json& value) {
  return fmt::format("[{},{},{}]", seq, ok ? "true" : "false", common::record::dump(value));
}

std::string event_script(std::uint64_t seq, std::string_view event, const Json& payload) {
  return event_script_with_text(seq, event, common::record::dump(payload));
}

std::string event_script_with_text(std::uint64_t seq, std::string_view event, std::string_view payload_text) {
  return fmt::format("window.__KORVANE_IPC__&&window.__KORVANE_IPC__.__emit({},{},{});", seq,
                     common::record::dump(Json(std::string(event))), payload_text);
}

std::string start_url(std::string_view path) {
  std::string url(kOrigin);
  if (!path.starts_with("/")) url += '/';
  url += path;
  return url;
}

bool is_own_page(std::string_view uri) { return uri.starts_with(kScheme) && uri.substr(kScheme.size()).starts_with("://"); }

Navigation decide_navigation(std::string_view uri, bool new_window, bool user_gesture) {
  const bool ours = uri.starts_with(kScheme) && uri.substr(kScheme.size()).starts_with(":");
  if (!new_window && (ours || uri == "about:blank")) return Navigation::Load;
  // Outside addresses never load in the window.
  if (is_http(uri) && (new_window || user_gesture)) return Navigation::OpenOutside;
  return Navigation::Refuse;
}

bool asks_for_new_window(unsigned mouse_button, bool modifier_held) { return mouse_button >= 2 || modifier_held; }

}  // namespace korvane_desktop::framework
