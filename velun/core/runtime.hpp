#pragma once
// A small worker pool for short background tasks (async commands), and threads of
// their own for tasks that last as long as a child process.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velun {

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2);
    // Waits at most a moment: a task may block on a child that never ends. Workers finish
    // the task at hand and stop; queued tasks that never started are dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A short task: it shares the workers, so it must not wait on anything that
    // may never end.
    void spawn(std::function<void()> task);
    // A task that may block for a long time (a watcher of a child's output) runs
    // on its own detached thread, so it never holds a worker the short tasks need.
    // Fails only when no thread can be started.
    static std::expected<void, std::string> spawn_long_lived(std::function<void()> task);

  private:
    struct Shared;
    static void work(std::shared_ptr<Shared> shared, std::size_t index);
    static void run_tasks(Shared* shared);
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
};

} // namespace velun
