/*
 * Copies of a Responder share one state block, so the first respond() on one of them runs the sink
 * and later ones do nothing.
 */
#include "invoke.hpp"

#include <atomic>
#include <mutex>

namespace velun {

struct Responder::Shared {
    Sink sink;
    std::once_flag once;
    std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
}

void Responder::respond(Answer answer) const {
    if (!shared_) return;
    std::call_once(shared_->once, [&] {
        // Set before the sink runs, so answered() is already true inside it, even when the sink is
        // empty.
        shared_->done = true;
        if (shared_->sink) shared_->sink(std::move(answer));
    });
}

bool Responder::answered() const { return shared_ && shared_->done; }

std::string command_not_found_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

std::string command_not_allowed_text(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

} // namespace velun
