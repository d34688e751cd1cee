#pragma once
// A tiny loopback TCP balancer for the benchmark: each accepted connection is relayed, whole,
// to the next backend in turn (keep-alive clients stay on one instance, as behind a
// connection-level balancer in front of several instances).
#include <atomic>
#include <thread>
#include <vector>

namespace bench {

class Balancer {
  public:
    explicit Balancer(std::vector<int> backend_ports);
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;
    int port() const { return port_; }

  private:
    void accept_loop();
    std::vector<int> backends_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> next_{0};
    std::thread acceptor_;
};

} // namespace bench
