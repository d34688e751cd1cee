#pragma once
// A call from the page: a command name, its JSON arguments and where it came from.
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velun {

// Answers keep their keys in the order they were built: records have a fixed key order.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Answers a call exactly once; later calls are ignored. Safe from any thread.
class Responder {
  public:
    using Sink = std::function<void(Answer)>;
    Responder() = default;
    explicit Responder(Sink sink);
    void respond(Answer answer) const;
    bool answered() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

struct NotHandled {};
struct Deferred {}; // the handler keeps the Responder and answers later
using InvokeResult = std::variant<NotHandled, Answer, Deferred>;

// What the access rules hand a plugin command: the union of its grants' scopes
// and its group's scope.
struct CallScopes {
    std::vector<nlohmann::json> allow, deny;
};

struct CallContext {
    std::string window_label;
    std::string origin; // the page URL the call came from
};

class AppHandle;

struct Invocation {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    CallContext context;
    Responder responder;
    CallScopes scopes; // filled for "plugin:" calls once they are allowed
};

using InvokeHandler = std::function<InvokeResult(const AppHandle&, Invocation&)>;

// Platform texts.
std::string command_not_found_text(std::string_view name);
std::string command_not_allowed_text(std::string_view key);

} // namespace velun
