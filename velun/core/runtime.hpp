#pragma once
// A small worker pool for background tasks (output forwarding, async commands).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velun {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2);
    ~Runtime(); // finishes queued tasks, then joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);

  private:
    void work();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace velun
