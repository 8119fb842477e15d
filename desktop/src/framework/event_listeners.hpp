// The program's side of the page's event subscriptions ("plugin:event|listen"
// and "plugin:event|unlisten"): which events the page listens to, under which
// listener ids and page callback handles. UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::framework {

class EventListeners {
 public:
  struct Listener {
    std::uint64_t id;
    std::uint64_t handler;  // the page's callback handle
  };

  // Adds a listener and answers its id (ids start at 1 and never repeat).
  std::uint64_t listen(std::string event, std::uint64_t handler);
  // Removes the listener; false when the event has no listener with that id.
  bool unlisten(std::string_view event, std::uint64_t id);
  // The event's listeners in the order they were added.
  std::vector<Listener> listeners(std::string_view event) const;
  bool has_listeners(std::string_view event) const;
  // Forgets every listener (the page was replaced).
  void clear() { table_.clear(); }

 private:
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> table_;
};

}  // namespace korvane_desktop::framework
