#include "runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velun {

struct Runtime::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<bool> finished; // per worker: it has left its loop
};

void Runtime::work(std::shared_ptr<Shared> s, std::size_t index) {
    run_tasks(s.get());
    {
        std::lock_guard guard(s->mutex);
        s->finished[index] = true;
    }
    s->cv.notify_all();
}

void Runtime::run_tasks(Shared* s) {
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
    shared_->finished.assign(workers, false);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back(&Runtime::work, shared_, std::size_t{i});
}

Runtime::~Runtime() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
    shared_->cv.notify_all();
    // Idle workers stop at once: they are joined, so that what their thread keeps (a
    // library's per-thread state) is gone before the program goes on, and perhaps ends.
    // One still in a task that does not end soon is left to finish on its own.
    auto all_finished = [&] {
        for (bool done : shared_->finished)
            if (!done) return false;
        return true;
    };
    shared_->cv.wait_for(lock, std::chrono::milliseconds(200), all_finished);
    std::vector<bool> finished = shared_->finished;
    lock.unlock();
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        if (finished[i] && workers_[i].get_id() != std::this_thread::get_id())
            workers_[i].join();
        else
            workers_[i].detach();
    }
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
