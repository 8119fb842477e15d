#include "startkit/progress_pacer.hpp"

#include "runtime/task.hpp"
#include "runtime/time_limit.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane_desktop::startkit {

namespace runtime = common::runtime;
using Clock = std::chrono::steady_clock;

// Shared with the timer's handler, which may run after the pacer is gone: it
// finds `sink` cleared then and sends nothing.
struct ProgressPacer::State : std::enable_shared_from_this<State> {
  struct Item {
    std::optional<Clock::time_point> last_sent;
    std::optional<StartkitProgressEvent> kept;
  };

  State(EventSink& s, Clock::duration i) : sink(&s), interval(i), timer(runtime::executor()) {}

  std::mutex mutex;
  EventSink* sink;  // null once closed
  const Clock::duration interval;
  std::map<std::string, Item> items;
  std::vector<std::string> kept_order;  // the items with a kept line, in the order they were kept
  runtime::Timer timer;
  bool armed = false;

  // The rest run with `mutex` held.

  bool due(const Item& item, Clock::time_point now) const {
    return !item.last_sent || now - *item.last_sent >= interval;
  }

  void send_now(Item& item, const StartkitProgressEvent& event, Clock::time_point now) {
    if (sink != nullptr) emit_progress(*sink, event);
    item.last_sent = now;
  }

  // Sends the kept lines whose interval is over, or all of them.
  void send_kept(Clock::time_point now, bool all) {
    for (auto id = kept_order.begin(); id != kept_order.end();) {
      Item& item = items[*id];
      if (!all && !due(item, now)) {
        ++id;
        continue;
      }
      send_now(item, *item.kept, now);
      item.kept.reset();
      id = kept_order.erase(id);
    }
  }

  // Has the timer fire when the first kept line is due.
  void arm() {
    if (armed || kept_order.empty() || sink == nullptr) return;
    Clock::time_point when = Clock::time_point::max();
    for (const auto& id : kept_order) when = std::min(when, *items[id].last_sent + interval);
    timer.expires_at(when);
    armed = true;
    timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
      std::lock_guard lock(self->mutex);
      self->armed = false;
      if (self->sink == nullptr) return;
      self->send_kept(Clock::now(), false);
      self->arm();
    });
  }
};

ProgressPacer::ProgressPacer(EventSink& sink, Clock::duration interval)
    : state_(std::make_shared<State>(sink, interval)) {}

ProgressPacer::~ProgressPacer() { close(); }

void ProgressPacer::running(const StartkitItem& item, std::optional<std::string> message) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const Clock::time_point now = Clock::now();
  State::Item& paced = s.items[item.id];
  StartkitProgressEvent event{item.id, item.label, StartkitItemStatus::Running, std::move(message), std::nullopt};
  // A kept line whose time has come goes out before a newer one takes its
  // place, so a timer that runs late loses no line of a slow writer.
  if (paced.kept && s.due(paced, now)) {
    s.send_now(paced, *paced.kept, now);
    paced.kept.reset();
    std::erase(s.kept_order, item.id);
  }
  if (!paced.kept && s.due(paced, now)) {
    s.send_now(paced, event, now);
    return;
  }
  if (!paced.kept) s.kept_order.push_back(item.id);
  paced.kept = std::move(event);
  s.arm();
}

void ProgressPacer::send(const StartkitItem& item, StartkitItemStatus status, std::optional<std::string> message,
                         std::optional<StartkitItemReport> report) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const Clock::time_point now = Clock::now();
  s.send_kept(now, true);
  s.send_now(s.items[item.id], StartkitProgressEvent{item.id, item.label, status, std::move(message), std::move(report)},
             now);
}

void ProgressPacer::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.sink == nullptr) return;
  s.send_kept(Clock::now(), true);
  s.sink = nullptr;
  s.timer.cancel();
}

}  // namespace korvane_desktop::startkit
