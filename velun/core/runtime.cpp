#include "runtime.hpp"

namespace velun {

Runtime::Runtime(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard guard(mutex_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void Runtime::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failing task must not take the worker down with it.
        }
    }
}

} // namespace velun
