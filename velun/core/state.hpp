#pragma once
// Shared state by type: one Locked<T> per type for the life of the app.
#include "locked.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace velun {

class StateRegistry {
  public:
    // False when a value of this type is already managed (the first one stays).
    template <class T> bool manage(T initial) {
        std::lock_guard guard(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<Locked<T>>(std::move(initial));
        return inserted;
    }

    // Null when the type is not managed.
    template <class T> std::shared_ptr<Locked<T>> state() const {
        std::lock_guard guard(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<Locked<T>>(it->second);
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

// The framework's text when a command asks for state nobody registered.
inline constexpr const char* state_not_managed_text =
    "state not managed for the type asked; register it with manage() before use";

} // namespace velun
