// Shared state objects: one object per type, registered before the
// application is built and reachable by type for the life of the process.
#pragma once

#include <any>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace korvane_desktop::framework {

class StateRegistry {
 public:
  // Registers the object for its type; a second object of a type replaces
  // nothing and is dropped (the first registration wins).
  template <class T>
  void manage(std::shared_ptr<T> object) {
    objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
  }

  // The registered object of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> objects_;
};

}  // namespace korvane_desktop::framework
