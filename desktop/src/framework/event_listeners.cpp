#include "framework/event_listeners.hpp"

#include <algorithm>

namespace korvane_desktop::framework {

std::uint64_t EventListeners::listen(std::string event, std::uint64_t handler) {
  const std::uint64_t id = next_id_++;
  table_[std::move(event)].push_back(Listener{id, handler});
  return id;
}

bool EventListeners::unlisten(std::string_view event, std::uint64_t id) {
  auto it = table_.find(event);
  if (it == table_.end()) return false;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [id](const Listener& l) { return l.id == id; });
  if (pos == list.end()) return false;
  list.erase(pos);
  if (list.empty()) table_.erase(it);
  return true;
}

std::vector<EventListeners::Listener> EventListeners::listeners(std::string_view event) const {
  auto it = table_.find(event);
  return it == table_.end() ? std::vector<Listener>{} : it->second;
}

bool EventListeners::has_listeners(std::string_view event) const { return table_.find(event) != table_.end(); }

}  // namespace korvane_desktop::framework
