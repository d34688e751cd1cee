#include "startup_hint.hpp"

#include "commands/json_check.hpp"
#include "commands/secure_store.hpp"
#include "main/console.hpp"
#include "velun/core/text.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

namespace corvella {

namespace {

bool has_token(const nlohmann::json& doc, const char* member) {
    auto holder = doc.find(member);
    if (holder == doc.end() || !holder->is_object())
        return false;
    auto token = holder->find("token");
    return token != holder->end() && token->is_string() &&
           !velun::trim_unicode(token->get_ref<const std::string&>()).empty();
}

} // namespace

bool session_has_credentials(std::string_view text) {
    // The same validity rule as the store's writes, so both agree on what is JSON.
    if (!check_json_document(text))
        return false;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    return has_token(doc, "mail") || has_token(doc, "account");
}

void load_startup_hint(velun::AppHandle app) {
    console_out("[velun][startup-hint] Reading session keychain entry in background...");
    // A failed read counts as no session and is not reported, except a sealed
    // session whose key could not be fetched: the cache then stays unloaded, so
    // reads go to the file and report why, and the session is never taken as gone.
    std::optional<std::string> session;
    bool key_unavailable = false;
    if (auto read = read_secure_store_document(app, "session"); read)
        session = std::move(*read);
    else
        key_unavailable = read.error().key_unavailable;
    bool has_credentials = session && session_has_credentials(*session);
    console_out(std::string("[velun][startup-hint] Credential check complete: has_credentials=") +
                (has_credentials ? "true" : "false"));

    // The cache first: once ready is seen, "session" must already answer from it.
    if (auto cache = app.state<SessionStoreCache>(); cache && !cache->poisoned() && !key_unavailable) {
        cache->with([&](SessionStoreCache& c) {
            if (session)
                c.value = std::move(*session);
            else
                c.value = SessionAbsent{};
        });
    }
    if (auto hint = app.state<StartupHintState>(); hint && !hint->poisoned()) {
        hint->with([&](StartupHintState& h) {
            h.has_credentials = has_credentials;
            h.ready = true;
        });
    }
}

void start_startup_hint_thread(velun::AppHandle app) {
    try {
        std::thread([app = std::move(app)]() mutable {
            load_startup_hint(std::move(app));
        }).detach();
    } catch (const std::system_error&) {
        console_err("failed to spawn thread");
        std::abort();
    }
}

nlohmann::ordered_json get_startup_hint(velun::Locked<StartupHintState>& state) {
    // A poisoned lock still holds two plain flags; they are answered as they are.
    return state.with([](StartupHintState& h) {
        nlohmann::ordered_json hint = nlohmann::ordered_json::object();
        hint["ready"] = h.ready;
        hint["hasCredentials"] = h.ready && h.has_credentials;
        return hint;
    });
}

} // namespace corvella
