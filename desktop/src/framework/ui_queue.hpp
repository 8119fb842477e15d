// The one ordered queue to the UI thread. Replies, events and window work are
// all posted here, so an event a command sends before it answers reaches the
// page before the answer. A backend drains it from its main loop.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace korvane_desktop::framework {

class UiQueue {
 public:
  // Adds `work` at the end; safe from any thread. Answers true when the queue
  // was empty, so the caller must have `drain` run on the UI thread (later,
  // never inline: work runs after its poster returns).
  bool push(std::function<void()> work);

  // Runs the queued work in order, on the UI thread, until the queue is empty,
  // work queued meanwhile included. Work runs without the lock held, so it may
  // post more.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Whether the UI thread is handling a page's message. What the UI thread
// queues meanwhile is drained by the one drain the handler asks for when it
// returns; work queued by any other thread needs a drain of its own. The flag is the UI thread's: it alone writes and reads it, so asking
// from another thread never touches it.
class MessageHandling {
 public:
  // The thread that constructs it is the UI thread.
  MessageHandling() : ui_thread_(std::this_thread::get_id()) {}
  MessageHandling(const MessageHandling&) = delete;
  MessageHandling& operator=(const MessageHandling&) = delete;

  // On the UI thread, for the handling of one message (nested handlings
  // allowed).
  class Scope {
   public:
    explicit Scope(MessageHandling& h) : h_(h), nested_(h.handling_) { h_.handling_ = true; }
    ~Scope() { h_.handling_ = nested_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Whether a handling was under way already (the outermost one drains).
    bool nested() const { return nested_; }

   private:
    MessageHandling& h_;
    const bool nested_;
  };

  // Whether work queued now by the calling thread is drained when the
  // message being handled returns. Safe from any thread.
  bool drained_on_return() const { return std::this_thread::get_id() == ui_thread_ && handling_; }

 private:
  const std::thread::id ui_thread_;
  bool handling_ = false;
};

}  // namespace korvane_desktop::framework
