#pragma once
// The account service's routes under /api, over the shared connection loop.
#include "account_service/id_token.hpp"
#include "account_service/mailer.hpp"
#include "account_service/store/account_store.hpp"
#include "lib/httploop/loop.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace account_service {

struct Lifetimes {
    Millis session = 30LL * 24 * 3600 * 1000;
    Millis code = 15LL * 60 * 1000;
    Millis mail_session = 10LL * 60 * 1000;
};

struct Limits {
    Millis window = 15LL * 60 * 1000;
    std::int64_t login_per_address = 10;
    std::int64_t login_per_client = 50;
    std::int64_t code_per_client = 30;
    std::int64_t mail_per_address = 5; // verification and reset mails
    std::int64_t mail_per_client = 30;
    std::int64_t lookup_per_client = 120;
    std::int64_t register_per_client = 30;
    std::int64_t mail_session_per_client = 120;
    std::int64_t password_per_account = 10; // password checks of signed-in calls
    std::int64_t feature_ideas_per_account = 20; // ideas added to the shared board
    int code_attempts = 5;
};

struct ServiceSettings {
    Lifetimes lifetimes;
    Limits limits;
    std::vector<std::string> allowed_origins{"velun://localhost"};
    // Behind a proxy of ours: the client's address is the last one of X-Forwarded-For.
    bool trust_forwarded_for = false;
};

class AccountService {
  public:
    AccountService(AccountStore& store, const Mailer& mailer, IdTokenVerifier& verifier,
                   ServiceSettings settings);
    // The routes and the service's gates (CORS for the app's origin) on a loop's settings.
    void configure(httploop::LoopSettings& loop);
    void install(httplib::Server& server);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace account_service
