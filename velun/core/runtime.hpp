#pragma once
// A small worker pool for background tasks (output forwarding, async commands).
#include <functional>
#include <memory>

namespace velun {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2);
    // Does not wait: a task may block on a child that never ends. Workers finish
    // the task at hand and stop; queued tasks that never started are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);

  private:
    struct Shared;
    static void work(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

} // namespace velun
