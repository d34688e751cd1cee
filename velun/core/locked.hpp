#pragma once
// One shared value behind one lock. A holder that throws while holding the
// lock marks it poisoned; later holders still get the value and can see it.
#include <exception>
#include <mutex>
#include <utility>

namespace velun {

template <class T> class Locked {
  public:
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs fn(T&) under the lock; returns its result.
    template <class F> decltype(auto) with(F&& fn) {
        std::lock_guard guard(mutex_);
        struct Mark {
            bool& poisoned;
            int uncaught = std::uncaught_exceptions();
            ~Mark() {
                if (std::uncaught_exceptions() > uncaught) poisoned = true;
            }
        } mark{poisoned_};
        return std::forward<F>(fn)(value_);
    }

    T get() {
        return with([](T& v) { return v; });
    }
    void set(T value) {
        with([&](T& v) { v = std::move(value); });
    }
    bool poisoned() {
        std::lock_guard guard(mutex_);
        return poisoned_;
    }

  private:
    std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
};

} // namespace velun
