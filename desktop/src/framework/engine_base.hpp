// The platform-neutral engine of the window framework. It is the running
// application as commands and hooks see it (AppHandle) and owns everything a
// backend does not need a toolkit for: the shared state, the hooks, the
// command dispatcher and the page's event subscriptions, the per-run token,
// the ordered UI queue, the answers owed to the current page (a new page
// drops them, so no reply reaches a later page), the readiness sequence and
// the orderly exit.
//
// A backend (gtk/ for GTK 3 + WebKitGTK) derives from it and fills in the
// short list of toolkit operations below; it calls `drain_queue`,
// `page_committed`, `handle_message`, `navigation_requested` and `ready` from
// its main loop.
#pragma once

#include "framework/application.hpp"
#include "framework/ui_queue.hpp"
#include "framework/event_listeners.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane_desktop::framework {

class EngineBase : public AppHandle, public Application {
 public:
  // Settles one call's promise in the page with its reply (`reply_text`),
  // through the backend's reply channel for script messages. Called at most
  // once, on the UI thread; dropped unanswered when the page that sent the
  // call was replaced or the message is ignored.
  using Respond = std::function<void(const std::string& reply)>;

  EngineBase(Builder builder, Context context);

  // The single-instance guard taken at build time; stopped first at exit.
  void set_guard(std::unique_ptr<single_instance::Guard> guard) { guard_ = std::move(guard); }
  const Hooks& hooks() const { return hooks_; }
  const Context& context() const { return context_; }

  // ---- AppHandle (the neutral part) ----
  void post(std::function<void()> work) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void exit(int code) override;
  const StateRegistry& state() const override { return state_; }

 protected:
  // ---- what a backend fills in ----

  // Has `drain_queue` called soon on the UI thread, from the main loop (never
  // inline). Safe from any thread.
  virtual void schedule_drain() = 0;
  // Runs `script` in the page of window `main` (UI thread).
  virtual void evaluate_script(const std::string& script) = 0;
  // Whether window `main` has a web view to send scripts to.
  virtual bool has_page() const = 0;
  // Creates window `main` from the context's window configuration and loads
  // its first page (at readiness).
  virtual common::Result<void> create_window() = 0;
  // Ends the process now with `code` after the toolkit's own clean-up.
  [[noreturn]] virtual void end_process(int code) = 0;
  // A fatal failure after start-up began: `message` to standard error, the
  // single-instance guard stopped, status 101.
  [[noreturn]] virtual void die(std::string_view message) = 0;

  // ---- what a backend calls from its main loop (UI thread) ----

  // Runs the queued work in order.
  void drain_queue() { queue_.drain(); }
  // The event loop's first event: creates window `main`, then runs the setup
  // hook. Either failure is fatal ("Failed to setup app: ...").
  void ready();
  // A new page was committed in window `main`: its subscriptions and the
  // answers still owed to the old page are dropped.
  void page_committed();
  // A message ipc.js posted from the page at `page_uri`; `respond` settles it.
  // One longer than kMaxIpcMessageBytes (bridge.hpp) is refused without being
  // parsed.
  void handle_message(std::string_view text, std::string_view page_uri, Respond respond);
  // A message from `page_uri` that a backend saw to be longer than
  // kMaxIpcMessageBytes before it made the whole text, of which `head` is the
  // start: refused unread when `head` carries this run's token, ignored
  // otherwise.
  void refuse_oversized_message(std::string_view head, std::string_view page_uri, Respond respond);
  // Whether a navigation may load; an outside link is handed on to the
  // system opener here.
  bool navigation_requested(std::string_view uri, bool new_window, bool user_gesture);
  // The page-side script to inject, with this run's token.
  std::string injected_script() const;
  // A window was asked to close; true prevents the close.
  bool close_requested(std::string_view label);
  // Stops the single-instance guard (a fatal stop does it too).
  void stop_guard() {
    if (guard_) guard_->stop();
  }

 private:
  StateRegistry state_;
  Hooks hooks_;
  Context context_;  // its permissions move into the dispatcher
  Dispatcher dispatcher_;
  EventListeners listeners_;
  std::string token_;
  std::unique_ptr<single_instance::Guard> guard_;
  UiQueue queue_;
  // The calls of the current page still to be answered, by call number;
  // touched on the UI thread only.
  std::unordered_map<std::uint64_t, Respond> owed_;
  std::uint64_t next_call_ = 0;
  // Replies and events sent to the current page (their `seq`, bridge.hpp).
  std::uint64_t sent_ = 0;
  bool exiting_ = false;

  // Whether `page_uri` is one of the program's own pages, which alone are
  // answered.
  bool answers_page(std::string_view page_uri) const;
  // Owes `respond` to the current page, and answers it through the queue.
  Reply owe(Respond respond);
};

}  // namespace korvane_desktop::framework
