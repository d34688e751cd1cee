// The account service's routes with the JSON bodies a client may send, through its real
// connection loop on loopback and a SQLite store: every answer is the service's own (a result
// or its field errors, in JSON), never a failure of the service itself. The run signs in once
// at its start, so the signed-in routes read their bodies too. The first byte picks the route.
#include "fuzz.hpp"
#include "account_service/service.hpp"
#include "loopback.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

using namespace account_service;

namespace {

constexpr const char* kRoutes[] = {
    "/api/app-auth/register",           "/api/app-auth/lookup",
    "/api/app-auth/verify-email",       "/api/app-auth/resend-verification",
    "/api/app-auth/login",              "/api/app-auth/mail-session",
    "/api/app-auth/login-sso",          "/api/client-sync/access",
    "/api/app-auth/forgot-password",    "/api/app-auth/reset-password",
    "/api/app-auth/me/change-associated-email",
    "/api/app-auth/me/change-password", "/api/app-auth/me/complete-onboarding",
    "/api/app-auth/me/calendar-settings",
};

std::string post(const std::string& path, std::string_view body, const std::string& bearer) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: velun://localhost\r\n" +
           "Content-Type: application/json\r\nAuthorization: Bearer " + bearer +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

struct Service {
    testsupport::TempDir tmp;
    std::unique_ptr<AccountStore> store;
    std::unique_ptr<Mailer> mailer;
    IdTokenVerifier verifier{{}};
    std::unique_ptr<AccountService> service;
    httploop::Loop* loop = nullptr;
    std::string token;

    std::string send(const std::string& path, std::string_view body) {
        auto answer = fuzz::exchange(loop->settings().port, post(path, body, token),
                                     std::chrono::seconds(30));
        FUZZ_CHECK(answer.has_value());
        return *answer;
    }

    Service() {
        store = open_account_store("sqlite:" + (tmp / "accounts.sqlite3").string()).value();
        FUZZ_CHECK(store->migrate().has_value());
        MailSettings mail;
        mail.from = "no-reply@corvella.invalid";
        mail.outbox = tmp / "outbox";
        mailer = std::make_unique<Mailer>(mail);
        ServiceSettings settings; // no rate limit is reached in a run
        for (auto* limit : {&settings.limits.login_per_address, &settings.limits.login_per_client,
                            &settings.limits.code_per_client, &settings.limits.mail_per_address,
                            &settings.limits.mail_per_client, &settings.limits.lookup_per_client,
                            &settings.limits.register_per_client,
                            &settings.limits.mail_session_per_client,
                            &settings.limits.password_per_account})
            *limit = 1'000'000'000;
        service = std::make_unique<AccountService>(*store, *mailer, verifier, settings);
        httploop::LoopSettings ls;
        service->configure(ls);
        loop = new httploop::Loop(ls);
        service->install(loop->raw());
        FUZZ_CHECK(loop->bind());
        fuzz::serve_forever(loop);
        // A verified account and its session, for the signed-in routes.
        send(kRoutes[0], R"({"email":"fuzz@example.test","password":"correct horse"})");
        std::string sent;
        for (const auto& e : std::filesystem::directory_iterator(tmp / "outbox"))
            sent = testsupport::read_text(e.path());
        std::smatch code;
        FUZZ_CHECK(std::regex_search(sent, code, std::regex("[A-Z0-9]{4}(-[A-Z0-9]{4}){3}")));
        const std::string verified = send(kRoutes[2], R"({"token":")" + code.str() + R"("})");
        std::smatch t;
        FUZZ_CHECK(std::regex_search(verified, t, std::regex(R"re("token":"([^"]+)")re")));
        token = t[1];
    }
};

} // namespace

FUZZ_ENTRY {
    static Service s;
    fuzz::Reader in{fuzz::bytes(data, size)};
    const std::string path = kRoutes[in.byte() % std::size(kRoutes)];
    const std::string answer = s.send(path, in.rest);
    const auto status = answer.substr(0, 12);
    FUZZ_CHECK(status.starts_with("HTTP/1.1 ") && status != "HTTP/1.1 500" && status != "HTTP/1.1 503");
    const auto head_end = answer.find("\r\n\r\n");
    FUZZ_CHECK(head_end != std::string::npos);
    FUZZ_CHECK(!nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false).is_discarded());
    return 0;
}
