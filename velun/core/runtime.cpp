#include "runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velun {

struct Runtime::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
};

void Runtime::work(std::shared_ptr<Shared> s) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(s->mutex);
            s->cv.wait(lock, [&] { return s->stopping || !s->queue.empty(); });
            if (s->stopping) return;
            task = std::move(s->queue.front());
            s->queue.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A failing task must not take the worker down with it.
        }
    }
}

Runtime::Runtime(unsigned workers) : shared_(std::make_shared<Shared>()) {
    for (unsigned i = 0; i < workers; ++i) std::thread(&Runtime::work, shared_).detach();
}

Runtime::~Runtime() {
    {
        std::lock_guard guard(shared_->mutex);
        shared_->stopping = true;
        shared_->queue.clear();
    }
    shared_->cv.notify_all();
}

std::expected<void, std::string> Runtime::spawn_long_lived(std::function<void()> task) {
    try {
        std::thread([task = std::move(task)] {
            try {
                task();
            } catch (...) {
                // Nothing may leave a detached thread.
            }
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard guard(shared_->mutex);
        if (shared_->stopping) return;
        shared_->queue.push_back(std::move(task));
    }
    shared_->cv.notify_one();
}

} // namespace velun
