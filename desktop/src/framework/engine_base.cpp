/*
 * Implements the toolkit-free half of the engine: it builds the dispatcher with the framework's
 * and the program's commands, queues work for the UI thread, and takes a page message through a
 * size check, a page check and a token check to a dispatched call. That call's reply returns
 * through the queue. Replies and events share the counter sent_, which numbers everything sent to
 * the current page. page_committed resets it, together with the owed replies and the
 * subscriptions, so a reply for an old page is dropped rather than sent.
 */
#include "framework/engine_base.hpp"

#include "framework/bridge.hpp"
#include "support/record.hpp"

#include <fmt/format.h>
#include "logging/logging.hpp"

#include <cstdio>
#include <unistd.h>

namespace korvane_desktop::framework {

namespace {

constexpr const char* kLog = "korvane_desktop::framework";

}  // namespace

// Both streams are flushed by hand because _exit runs no atexit handlers or destructors and leaves
// stdio unflushed.
[[noreturn]] void fatal(std::string_view message, int status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(status);
}

// dispatcher_ takes the permissions out of context_, which works only because context_ is
// declared, and so built, before dispatcher_; afterwards context_.permissions is moved-from.
EngineBase::EngineBase(Builder builder, Context context)
    : state_(std::move(builder.state)),
      hooks_(std::move(builder.hooks)),
      context_(std::move(context)),
      dispatcher_(*this, std::move(context_.permissions)),
      token_(make_token()) {
  add_framework_commands(dispatcher_, listeners_, context_.identity);
  if (builder.commands) builder.commands(dispatcher_);
}

void EngineBase::post(std::function<void()> work) {
  if (queue_.push(std::move(work))) schedule_drain();
}

void EngineBase::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Written out on the sender's thread: the UI thread only frames the text,
  // and the queue holds text, not a copy of the document.
  post([this, event = std::string(event), text = common::record::dump(payload)] {
    // The page and listener check runs when the queue drains, and seq is taken only for a sent
    // script, so a dropped event leaves no gap in the page's numbering.
    if (has_page() && listeners_.has_listeners(event)) evaluate_script(event_script_with_text(++sent_, event, text));
  });
}

void EngineBase::exit(int code) {
  // A second call, such as one from the exit hook itself, returns at once; the guard is stopped
  // before the hook runs.
  if (exiting_) return;
  exiting_ = true;
  stop_guard();
  if (hooks_.exit) hooks_.exit(*this);
  end_process(code);
}

void EngineBase::ready() {
  // The setup hook runs only once the window exists; die does not return.
  if (auto made = create_window(); !made) die(fmt::format("Failed to setup app: {}", made.error().message()));
  if (hooks_.setup) {
    if (auto ok = hooks_.setup(*this); !ok)
      die(fmt::format("Failed to setup app: error encountered during setup hook: {}", ok.error().message()));
  }
}

void EngineBase::page_committed() {
  // Clearing owed_ drops the old page's replies: their queued work finds no entry. next_call_ is
  // not reset, so an old call's number never matches a new page's call.
  owed_.clear();
  sent_ = 0;
  listeners_.clear();
}

bool EngineBase::answers_page(std::string_view page_uri) const {
  // The one check of the page a call comes from, before anything of it is
  // read.
  if (is_own_page(page_uri)) return true;
  common::logging::debug(kLog, "[Korvane] ignored an IPC message from {}", page_uri.empty() ? "(no page)" : page_uri);
  return false;
}

Reply EngineBase::owe(Respond respond) {
  const std::uint64_t number = next_call_++;
  owed_.emplace(number, std::move(respond));
  // send may run on any thread, so it only queues the work; owed_ and sent_ are touched on the UI
  // thread, and a second send for the same number finds no entry.
  return Reply{[this, number](bool ok, Json value) {
    post([this, number, ok, value = std::move(value)] {
      auto owed = owed_.find(number);
      if (owed == owed_.end()) return;  // owed to a page since replaced
      Respond answer = std::move(owed->second);
      owed_.erase(owed);
      // With no page the entry is still erased, so the answer is dropped.
      if (has_page()) answer(reply_text(++sent_, ok, value));
    });
  }};
}

void EngineBase::handle_message(std::string_view text, std::string_view page_uri, Respond respond) {
  // Checked before anything else, so an oversized text is never parsed; 256 bytes hold the
  // header's 43-byte token prefix.
  if (text.size() > kMaxIpcMessageBytes) {
    refuse_oversized_message(text.substr(0, 256), page_uri, std::move(respond));
    return;
  }
  if (!answers_page(page_uri)) return;
  auto envelope = parse_envelope(text, token_);
  if (!envelope) {
    common::logging::debug(kLog, "[Korvane] ignored a malformed IPC message");
    return;
  }
  Invocation call;
  call.command = std::move(envelope->command);
  // The label comes from this engine's window, not from the page, so permissions are checked
  // against it.
  call.window_label = context_.window.label;
  call.payload = std::move(envelope->payload);
  dispatcher_.dispatch(call, owe(std::move(respond)));
}

void EngineBase::refuse_oversized_message(std::string_view head, std::string_view page_uri, Respond respond) {
  if (!answers_page(page_uri)) return;
  // ipc.js writes the token first; a message without it is not answered.
  if (!head.starts_with(fmt::format(R"({{"token":"{}")", token_))) {
    common::logging::debug(kLog, "[Korvane] ignored an oversized IPC message without this run's token");
    return;
  }
  common::logging::warn(kLog, "[Korvane] refused an IPC message larger than {} bytes", kMaxIpcMessageBytes);
  // Owed like any other reply, so the refusal keeps its place in seq order.
  owe(std::move(respond)).reject(kIpcMessageTooLarge);
}

bool EngineBase::navigation_requested(std::string_view uri, bool new_window, bool user_gesture) {
  switch (decide_navigation(uri, new_window, user_gesture)) {
    case Navigation::Load: return true;
    case Navigation::OpenOutside:
      if (!hooks_.open_url) {
        common::logging::debug(kLog, "[Korvane] no opener for outside links; refused {}", uri);
      } else if (auto opened = hooks_.open_url(uri); !opened) {
        common::logging::warn(kLog, "[Korvane] {}", opened.error().message());
      }
      // The window keeps its page whether or not the opener succeeded.
      return false;
    case Navigation::Refuse: return false;
  }
  return false;
}

std::string EngineBase::injected_script() const { return page_script(context_.ipc_script, token_); }

bool EngineBase::close_requested(std::string_view label) {
  // Without a hook, no close is prevented.
  return hooks_.close_requested ? hooks_.close_requested(*this, label) : false;
}

}  // namespace korvane_desktop::framework
