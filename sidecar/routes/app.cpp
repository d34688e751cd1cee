#include "sidecar/routes/app.hpp"

#include "sidecar/auth/identity_key.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

namespace sidecar::routes {
namespace {

using httplib::Request;
using httplib::Response;
using http::reply_error;
using http::reply_json;
using json = nlohmann::json;
using Sec = mail::ServerEndpoint::Security;

constexpr const char* kCookie = "corvella_session";
constexpr const char* kMarker = "2026-03-28-prod-bootstrap-fix-v2";
constexpr const char* kExpired = "Your mail session has ended. Sign in again.";
constexpr const char* kGone = "That inbox is no longer signed in on this device.";
constexpr const char* kNoMessage = "Message not found";
constexpr const char* kNoEngine = "The mail engine is not available in this build of Corvella.";
constexpr const char* kOtherServers = "This address is already signed in with other mail servers. Remove it first, or "
                                      "confirm that its servers should change.";

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool has_crlf(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string iso_time(long long t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

int status_for(const mail::MailError& e, bool login) {
    switch (e.kind) {
    case mail::MailError::Kind::BadCredentials: return login ? 401 : 502;
    case mail::MailError::Kind::NotFound: return 404;
    case mail::MailError::Kind::Invalid: return 422;
    case mail::MailError::Kind::Busy: return 503;
    default: return 502;
    }
}

// A write of the store that did not happen: the real cause, and a full disk as such.
void reply_store_error(Response& res, const store::StoreError& e) {
    reply_error(res, e.kind == store::StoreError::Kind::DiskFull ? 507 : 500, e.message);
}

void reply_mail_error(Response& res, const mail::MailError& e, bool login = false) {
    std::string detail = e.detail.empty() ? "The mail server could not complete the request. Try again." : e.detail;
    reply_error(res, status_for(e, login), detail);
}

std::string cookie_header(const std::string& value, bool clear) {
    return std::string(kCookie) + "=" + (clear ? "" : value) + "; HttpOnly; SameSite=Strict; Path=/api; Max-Age=" +
           (clear ? "0" : "31536000");
}

bool query_flag(const Request& req, const char* name, bool fallback) {
    if (!req.has_param(name)) return fallback;
    auto v = req.get_param_value(name);
    std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v == "true" || v == "1" || v == "yes";
}

// max_results from the query; a value that is not a number is refused.
std::optional<int> query_size(const Request& req, Response& res, int fallback) {
    if (!req.has_param("max_results") || req.get_param_value("max_results").empty()) return fallback;
    const auto v = req.get_param_value("max_results");
    if (v.size() > 6 || !std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); })) {
        reply_error(res, 422, "The field \"max_results\" must be a whole number.");
        return std::nullopt;
    }
    return std::clamp(std::stoi(v), 1, 500);
}

std::optional<std::string> query_text(const Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    auto v = trim(req.get_param_value(name));
    if (v.empty()) return std::nullopt;
    return v;
}

json page_reply(const mail::MessagePage& p) {
    return {{"messages", p.messages},
            {"nextPageToken", p.next_page_token ? json(*p.next_page_token) : json(nullptr)},
            {"resultSizeEstimate", p.result_size_estimate}};
}

bool system_folder(const std::string& id) {
    static const char* ids[] = {"inbox", "sent", "drafts", "spam", "archive", "trash", "starred", "unread"};
    return std::ranges::any_of(ids, [&](const char* s) { return id == s; });
}

json labels_json(const std::vector<mail::FolderInfo>& folders) {
    json out = json::array();
    for (const auto& f : folders) {
        json l = {{"id", f.id}, {"name", f.name}, {"type", system_folder(f.id) ? "system" : "user"}};
        if (f.total) l["messagesTotal"] = *f.total;
        if (f.unread) l["messagesUnread"] = *f.unread;
        out.push_back(std::move(l));
    }
    return out;
}

bool valid_host(const std::string& h) {
    return !h.empty() && h.size() < 254 &&
           std::ranges::all_of(h, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_'; });
}

bool same_endpoint(const mail::ServerEndpoint& a, const mail::ServerEndpoint& b) {
    return a.host == b.host && a.port == b.port && a.security == b.security &&
           a.allow_untrusted_loopback == b.allow_untrusted_loopback;
}

// Server settings of a password sign-in: the presets of known providers, else what the user gave.
std::optional<mail::AccountConfig> login_config(const json& body, const std::string& provider, const std::string& email,
                                                const std::string& password, Response& res) {
    mail::AccountConfig c;
    c.email = email;
    c.username = email;
    c.password = password;
    c.provider = provider;
    if (provider == "apple_mail" || provider == "icloud") {
        c.imap = {"imap.mail.me.com", 993, Sec::ImplicitTls, false};
        c.smtp = {"smtp.mail.me.com", 587, Sec::StartTls, false};
    } else if (provider == "yahoo") {
        c.imap = {"imap.mail.yahoo.com", 993, Sec::ImplicitTls, false};
        c.smtp = {"smtp.mail.yahoo.com", 465, Sec::ImplicitTls, false};
    } else if (provider == "proton") {
        // Proton Mail Bridge runs on this machine with its own certificate.
        c.imap = {"127.0.0.1", 1143, Sec::StartTls, true};
        c.smtp = {"127.0.0.1", 1025, Sec::StartTls, true};
    } else {
        auto imap_host = http::text_field(body, "imap_server", res, false);
        if (!imap_host) return std::nullopt;
        auto smtp_host = http::text_field(body, "smtp_server", res, false);
        if (!smtp_host) return std::nullopt;
        auto imap_port = http::int_field(body, "imap_port", res, 993);
        if (!imap_port) return std::nullopt;
        auto smtp_port = http::int_field(body, "smtp_port", res, 587);
        if (!smtp_port) return std::nullopt;
        auto starttls = http::bool_field(body, "smtp_starttls", res, *smtp_port != 465);
        if (!starttls) return std::nullopt;
        // A user setting for a local bridge or test server with its own certificate; loopback only.
        auto untrusted = http::bool_field(body, "allow_untrusted_loopback", res, false);
        if (!untrusted) return std::nullopt;
        std::string ih = trim(*imap_host), sh = trim(*smtp_host);
        if (sh.empty()) sh = ih;
        if (ih.empty()) {
            reply_error(res, 422, "Enter the IMAP server name of your mail provider.");
            return std::nullopt;
        }
        if (!valid_host(ih) || !valid_host(sh)) {
            reply_error(res, 422, "A server name may only hold letters, digits, dots and dashes.");
            return std::nullopt;
        }
        if (*imap_port < 1 || *imap_port > 65535 || *smtp_port < 1 || *smtp_port > 65535) {
            reply_error(res, 422, "Server ports must be between 1 and 65535.");
            return std::nullopt;
        }
        auto loopback = [](const std::string& h) { return h == "127.0.0.1" || h == "localhost" || h == "::1"; };
        c.imap = {ih, static_cast<int>(*imap_port), (*imap_port == 143) ? Sec::StartTls : Sec::ImplicitTls,
                  *untrusted && loopback(ih)};
        // Port 465 is implicit TLS whatever the box says; a password never goes in the clear.
        Sec smtp_sec = (*smtp_port == 465 || !*starttls) ? Sec::ImplicitTls : Sec::StartTls;
        c.smtp = {sh, static_cast<int>(*smtp_port), smtp_sec, *untrusted && loopback(sh)};
    }
    return c;
}

std::optional<std::string> decode_base64(const std::string& in) {
    std::string out(in.size() * 3 / 4 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), " \r\n\t", &len,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != in.data() + in.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<mail::OutgoingMessage> outgoing(const json& body, Response& res, bool draft) {
    mail::OutgoingMessage m;
    auto to = http::text_field(body, "to", res, !draft);
    auto cc = to ? http::text_field(body, "cc", res, false) : std::nullopt;
    auto bcc = cc ? http::text_field(body, "bcc", res, false) : std::nullopt;
    auto subject = bcc ? http::text_field(body, "subject", res, false) : std::nullopt;
    auto text = subject ? http::text_field(body, "body", res, false) : std::nullopt;
    auto html = text ? http::bool_field(body, "is_html", res, false) : std::nullopt;
    if (!html) return std::nullopt;
    m.to = *to, m.cc = *cc, m.bcc = *bcc, m.subject = *subject, m.body = *text, m.is_html = *html;
    if (has_crlf(m.to) || has_crlf(m.cc) || has_crlf(m.bcc) || has_crlf(m.subject)) {
        reply_error(res, 422, "Recipients and subject cannot contain line breaks.");
        return std::nullopt;
    }
    if (!draft && trim(m.to).empty()) {
        reply_error(res, 422, "Add at least one recipient.");
        return std::nullopt;
    }
    if (draft && trim(m.subject).empty()) m.subject = "(No subject)";
    if (auto it = body.find("attachments"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) {
            reply_error(res, 422, "The field \"attachments\" must be a list.");
            return std::nullopt;
        }
        for (const auto& a : *it) {
            if (!a.is_object() || !a.value("filename", json()).is_string() || !a.value("data", json()).is_string()) {
                reply_error(res, 422, "Each attachment needs a file name and its data.");
                return std::nullopt;
            }
            mail::Attachment att;
            att.filename = a["filename"].get<std::string>();
            att.mime_type = a.value("mime_type", json()).is_string() ? a["mime_type"].get<std::string>() : "application/octet-stream";
            if (has_crlf(att.filename) || has_crlf(att.mime_type)) {
                reply_error(res, 422, "An attachment name cannot contain line breaks.");
                return std::nullopt;
            }
            auto data = decode_base64(a["data"].get<std::string>());
            if (!data) {
                reply_error(res, 422, "An attachment could not be read. Attach the file again.");
                return std::nullopt;
            }
            att.data = std::move(*data);
            m.attachments.push_back(std::move(att));
        }
    }
    return m;
}

} // namespace

std::expected<std::unique_ptr<App>, std::string> App::create(http::Settings http, AppSettings settings,
                                                             mail::MailServiceFactory factory) {
    auto store = store::Store::open(settings.data_dir);
    if (!store) return std::unexpected(store.error());
    std::unique_ptr<App> app(new App(std::move(http), std::move(settings), std::move(factory)));
    app->store_ = std::move(*store);
    app->install();
    return app;
}

App::App(http::Settings http, AppSettings settings, mail::MailServiceFactory factory)
    : server_(std::move(http)), settings_(std::move(settings)), factory_(std::move(factory)) {}

// Made outside the lock: opening an engine touches the disk (its cache, which may wait on
// another writer), and no other account should wait for that. Two calls that make one at the
// same moment keep the first; the other is let go of unused.
std::shared_ptr<App::Engine> App::engine(const store::StoredAccount& account) {
    {
        std::lock_guard lock(engines_mu_);
        if (auto it = engines_.find(account.session_id); it != engines_.end() && it->second) return it->second;
    }
    auto made = std::make_shared<Engine>();
    made->service = factory_ ? factory_(account.config) : nullptr;
    if (!made->service) return nullptr;
    std::lock_guard lock(engines_mu_);
    auto& slot = engines_[account.session_id];
    if (!slot) slot = std::move(made);
    return slot;
}

// An engine says goodbye to its server when it goes, which a silent server makes wait: it
// goes after the lock is released, so the other accounts never wait for it.
void App::drop_engine(const std::string& session_id) {
    std::shared_ptr<Engine> gone;
    {
        std::lock_guard lock(engines_mu_);
        if (auto it = engines_.find(session_id); it != engines_.end()) {
            gone = std::move(it->second);
            engines_.erase(it);
        }
    }
}

void App::install() {
    auto& s = server_.raw();
    const std::size_t small = server_.settings().body_limit, large = server_.settings().large_body_limit;

    // The account behind the bearer token, or a 401 written.
    auto authed = [this](const Request& req, Response& res) -> std::optional<store::StoredAccount> {
        auto sid = store_->session_for_token(http::bearer_token(req));
        std::optional<store::StoredAccount> acc;
        if (sid) acc = store_->account(*sid);
        if (!acc) reply_error(res, 401, kExpired);
        return acc;
    };

    // Runs `fn(service)` on the account's engine, or writes a 503. No lock here: the service
    // serialises its own connection and answers Busy rather than hold a worker behind a silent
    // server, so one hung account never stalls the others or the routes without mail.
    auto with = [this](const store::StoredAccount& acc, Response& res, auto fn) {
        auto e = engine(acc);
        if (!e) return reply_error(res, 503, kNoEngine);
        fn(*e->service);
    };

    // `failed`, when given, gets why the listing failed.
    auto snapshot = [](mail::MailService& svc, const store::StoredAccount& acc, const std::string& folder, int size,
                       bool profile, bool labels, mail::MailError* failed = nullptr) -> json {
        mail::ListRequest lr;
        lr.folder = folder == "all" ? "inbox" : folder;
        lr.max_results = size;
        auto page = svc.list(lr);
        if (!page) {
            if (failed) *failed = page.error();
            return nullptr;
        }
        json messages = json::array();
        for (auto m : page->messages) {
            if (m.is_object()) {
                m["mailbox_account_id"] = acc.config.provider + ":" + acc.config.email;
                m["mailbox_account_email"] = acc.config.email;
                m["mailbox_account_provider"] = acc.config.provider;
                m["mailbox_source_folder"] = lr.folder;
            }
            messages.push_back(std::move(m));
        }
        json snap = {{"profile", nullptr}, {"labels", json::array()}, {"messages", messages},
                     {"nextPageToken", page->next_page_token ? json(*page->next_page_token) : json(nullptr)},
                     {"resultSizeEstimate", page->result_size_estimate}, {"pageSize", size},
                     {"cachedAt", std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch()).count()}};
        if (profile)
            if (auto p = svc.profile()) snap["profile"] = *p;
        if (labels)
            if (auto f = svc.folders()) snap["labels"] = labels_json(*f);
        return snap;
    };

    // Mailbox snapshot as the query of bootstrap/switch/mailbox asks for it.
    auto snapshot_for = [this, snapshot](const Request& req, const store::StoredAccount& acc, bool wanted,
                                         mail::MailError* failed = nullptr) -> json {
        if (!wanted) return nullptr;
        auto e = engine(acc);
        if (!e) return nullptr;
        int size = 25;
        if (auto v = req.get_param_value("max_results"); !v.empty() && v.size() < 4 &&
                                                         std::ranges::all_of(v, [](unsigned char c) { return std::isdigit(c); }))
            size = std::clamp(std::stoi(v), 1, 500);
        std::string folder = query_text(req, "folder").value_or("inbox");
        return snapshot(*e->service, acc, folder, size, query_flag(req, "include_profile", true),
                        query_flag(req, "include_labels", true), failed);
    };

    auto session_reply = [](const store::StoredAccount& acc, const std::string& token, json mailbox) {
        return json{{"success", true}, {"authenticated", true}, {"token", token}, {"user_email", acc.config.email},
                    {"provider", acc.config.provider}, {"session_id", acc.session_id}, {"mailbox", std::move(mailbox)}};
    };

    // Keeps the device cookie, minting one when the request has no valid one.
    auto ensure_cookie = [this](const Request& req, Response& res) -> store::StoreResult<void> {
        if (store_->cookie_valid(http::cookie_value(req, kCookie))) return {};
        auto cookie = store_->issue_cookie();
        if (!cookie) return std::unexpected(cookie.error());
        res.set_header("Set-Cookie", cookie_header(*cookie, false));
        return {};
    };

    s.Get("/api/sidecar-id", [this](const Request& req, Response& res) {
        json id = {{"service", "corvella-sidecar"}, {"marker", kMarker}, {"pid", static_cast<long long>(::getpid())},
                   {"port", server_.settings().port}, {"packaged", true}, {"runtime_env", settings_.runtime_env},
                   {"admin_backend_url", settings_.admin_backend_url}, {"env_sources", settings_.env_sources}};
        // Anyone can repeat the public fields; only a process that can read our secret can answer a challenge.
        if (req.has_param("challenge")) {
            const auto challenge = req.get_param_value("challenge");
            if (!auth::valid_identity_challenge(challenge)) {
                reply_error(res, 422, "The identity challenge must be 22 to 128 letters, digits, '-' or '_'.");
                return;
            }
            // Read each time, so a key the shell made or replaced meanwhile is the one used.
            auto key = auth::load_or_create_identity_key(settings_.data_dir);
            if (!key) {
                reply_error(res, 500, key.error());
                return;
            }
            id["proof"] = auth::identity_proof(*key, challenge);
            sodium_memzero(key->data(), key->size());
        }
        reply_json(res, 200, id);
    });

    s.Get("/api/features", [](const Request&, Response& res) {
        reply_json(res, 200, {{"email_integration", true}, {"gmail_integration", false}, {"gmail_oauth_configured", false},
                              {"microsoft_graph_integration", false}, {"outlook_oauth_configured", false},
                              {"attachments_integration", false}, {"contacts_integration", false}, {"imap_integration", true},
                              {"supported_providers", {"yahoo", "apple_mail", "icloud", "proton", "other"}},
                              {"version", "0.1.3"}});
    });

    s.Post("/api/sidecar/auth/login", [=, this](const Request& req, Response& res) {
        auto body = http::json_body(req, res, small);
        if (!body) return;
        auto provider = http::text_field(*body, "provider", res, false, "other");
        if (!provider) return;
        std::string p = trim(*provider);
        if (p.empty()) p = "other";
        if (p == "gmail" || p == "outlook" || p == "outlook_graph") {
            reply_error(res, 400, "Google and Microsoft sign-in through the browser is not available yet. Sign in with an "
                                  "app password under \"Other\" instead.");
            return;
        }
        if (p != "apple_mail" && p != "icloud" && p != "yahoo" && p != "proton" && p != "other") {
            reply_error(res, 422, "Choose one of the listed mail providers, or \"Other\".");
            return;
        }
        auto email = http::text_field(*body, "email", res, true);
        if (!email) return;
        auto password = http::text_field(*body, "password", res, true);
        if (!password) return;
        std::string addr = trim(*email);
        auto at = addr.find('@');
        if (at == std::string::npos || at == 0 || at + 1 == addr.size() || addr.find_first_of(" \t\r\n") != std::string::npos) {
            reply_error(res, 422, "Enter a full e-mail address, like name@example.com.");
            return;
        }
        if (password->empty()) {
            reply_error(res, 422, "Enter the password or app password of this mail account.");
            return;
        }
        auto replace_servers = http::bool_field(*body, "replace_servers", res, false);
        if (!replace_servers) return;
        auto config = login_config(*body, p, addr, *password, res);
        if (!config) return;
        // A signed-in address keeps its servers unless the caller says they change: otherwise
        // anyone who can reach this call could point the account at servers of their own. The
        // new servers are not even contacted before that.
        if (!*replace_servers) {
            for (const auto& known : store_->accounts())
                if (known.config.provider == config->provider && known.config.email == config->email &&
                    (!same_endpoint(known.config.imap, config->imap) || !same_endpoint(known.config.smtp, config->smtp)))
                    return reply_error(res, 409, kOtherServers);
        }
        auto svc = factory_ ? factory_(*config) : nullptr;
        if (!svc) return reply_error(res, 503, kNoEngine);
        if (auto ok = svc->verify(); !ok) return reply_mail_error(res, ok.error(), true);

        // Every write is checked before the sign-in is answered: a token that was not saved
        // would end the session at the next call.
        auto sid = store_->upsert_account(*config);
        if (!sid) return reply_store_error(res, sid.error());
        auto acc = store_->account(*sid);
        if (!acc) return reply_error(res, 500, "The account could not be saved. Check that the data folder is writable.");
        auto token = store_->issue_token(*sid);
        if (!token) return reply_store_error(res, token.error());
        if (auto r = store_->set_active_session(*sid); !r) return reply_store_error(res, r.error());
        if (auto r = ensure_cookie(req, res); !r) return reply_store_error(res, r.error());
        auto e = std::make_shared<Engine>();
        e->service = std::move(svc);
        std::shared_ptr<Engine> replaced; // let go of outside the lock, as in drop_engine
        {
            std::lock_guard lock(engines_mu_);
            replaced = std::exchange(engines_[*sid], e);
        }
        json mailbox = snapshot(*e->service, *acc, "inbox", 25, true, true);
        reply_json(res, 200, session_reply(*acc, *token, std::move(mailbox)));
    });

    s.Post("/api/sidecar/auth/bootstrap", [=, this](const Request& req, Response& res) {
        auto sid = store_->session_for_token(http::bearer_token(req));
        std::optional<store::StoredAccount> acc;
        if (sid) acc = store_->account(*sid);
        if (!acc) {
            reply_json(res, 200, {{"authenticated", false}, {"token", nullptr}, {"user_email", nullptr},
                                  {"provider", nullptr}, {"session_id", nullptr}, {"mailbox", nullptr}});
            return;
        }
        if (auto r = store_->set_active_session(acc->session_id); !r) return reply_store_error(res, r.error());
        reply_json(res, 200, session_reply(*acc, http::bearer_token(req),
                                           snapshot_for(req, *acc, query_flag(req, "include_mailbox", false))));
    });

    // The only call that accepts the cookie: it brings back the device's active session.
    s.Post("/api/sidecar/auth/restore", [=, this](const Request& req, Response& res) {
        std::optional<store::StoredAccount> acc;
        if (store_->cookie_valid(http::cookie_value(req, kCookie)))
            if (auto sid = store_->active_session()) acc = store_->account(*sid);
        if (!acc) return reply_error(res, 401, "There is no saved mail session on this device. Sign in again.");
        auto token = store_->issue_token(acc->session_id);
        if (!token) return reply_store_error(res, token.error());
        reply_json(res, 200, session_reply(*acc, *token, nullptr));
    });

    // False when there was no such account; a failed write leaves the account signed in.
    auto forget = [this](const std::string& sid) -> store::StoreResult<bool> {
        auto removed = store_->remove_account(sid);
        if (!removed) return removed;
        drop_engine(sid);
        if (!store_->active_session()) {
            auto rest = store_->accounts();
            if (auto r = store_->set_active_session(rest.empty() ? std::nullopt : std::optional(rest.front().session_id)); !r)
                return std::unexpected(r.error());
        }
        return removed;
    };

    s.Post("/api/sidecar/auth/logout", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        if (auto r = forget(acc->session_id); !r) return reply_store_error(res, r.error());
        reply_json(res, 200, {{"success", true}});
    });

    s.Post(R"(/api/sidecar/auth/switch/([^/]+))", [=, this](const Request& req, Response& res) {
        if (!authed(req, res)) return;
        auto target = store_->account(req.matches[1]);
        if (!target) return reply_error(res, 404, kGone);
        auto token = store_->issue_token(target->session_id);
        if (!token) return reply_store_error(res, token.error());
        if (auto r = store_->set_active_session(target->session_id); !r) return reply_store_error(res, r.error());
        if (auto r = ensure_cookie(req, res); !r) return reply_store_error(res, r.error());
        reply_json(res, 200, session_reply(*target, *token,
                                           snapshot_for(req, *target, query_flag(req, "include_mailbox", false))));
    });

    // Wipes every account. Called without a bearer when the product account is gone, so this
    // device's session cookie is enough; a caller with neither it nor a mail token gets nothing.
    s.Post("/api/sidecar/auth/purge-local-data", [this](const Request& req, Response& res) {
        if (!store_->cookie_valid(http::cookie_value(req, kCookie)) && !store_->session_for_token(http::bearer_token(req)))
            return reply_error(res, 401, kExpired);
        if (auto r = store_->purge(); !r) return reply_store_error(res, r.error());
        decltype(engines_) gone; // let go of outside the lock, as in drop_engine
        {
            std::lock_guard lock(engines_mu_);
            gone.swap(engines_);
        }
        std::error_code ec;
        std::filesystem::remove(settings_.data_dir / "mail-cache.sqlite3", ec);
        res.set_header("Set-Cookie", cookie_header("", true));
        reply_json(res, 200, {{"success", true}});
    });

    s.Get("/api/sidecar/auth/accounts", [=, this](const Request& req, Response& res) {
        if (!authed(req, res)) return;
        auto active = store_->active_session();
        json list = json::array();
        for (const auto& a : store_->accounts())
            list.push_back({{"user_email", a.config.email}, {"provider", a.config.provider}, {"session_id", a.session_id},
                            {"is_active", active && *active == a.session_id}, {"updated_at", iso_time(a.updated)}});
        reply_json(res, 200, {{"accounts", list}, {"active_session_id", active ? json(*active) : json(nullptr)}});
    });

    s.Get(R"(/api/sidecar/auth/accounts/([^/]+)/mailbox)", [=, this](const Request& req, Response& res) {
        if (!authed(req, res)) return;
        auto target = store_->account(req.matches[1]);
        if (!target) return reply_error(res, 404, kGone);
        if (!query_size(req, res, 25)) return;
        mail::MailError failed{mail::MailError::Kind::Unreachable, {}};
        json mailbox = snapshot_for(req, *target, true, &failed);
        if (mailbox.is_null() && failed.kind == mail::MailError::Kind::Busy) return reply_mail_error(res, failed);
        if (mailbox.is_null()) return reply_error(res, 502, "The mail server of this inbox could not be reached. Try again.");
        reply_json(res, 200, {{"session_id", target->session_id}, {"user_email", target->config.email},
                              {"provider", target->config.provider}, {"mailbox", mailbox}});
    });

    // Listing for one account: neutral route, per-session route and provider routes share this.
    auto list_for = [=](const store::StoredAccount& acc, const Request& req, Response& res, std::optional<std::string> folder,
                        bool search) {
        auto size = query_size(req, res, 50);
        if (!size) return;
        mail::ListRequest lr;
        lr.folder = folder.value_or(query_text(req, "folder").value_or("inbox"));
        if (search) lr.query = query_text(req, "query");
        lr.max_results = *size;
        lr.page_token = query_text(req, "page_token");
        with(acc, res, [&](mail::MailService& svc) {
            auto page = svc.list(lr);
            if (!page) return reply_mail_error(res, page.error());
            reply_json(res, 200, page_reply(*page));
        });
    };

    auto neutral_list = [=](const store::StoredAccount& acc, const Request& req, Response& res) {
        const bool query = req.get_param_value("context_type") == "query";
        if (query && !query_text(req, "query")) return reply_error(res, 422, "Enter something to search for.");
        list_for(acc, req, res, std::nullopt, query);
    };

    s.Get(R"(/api/sidecar/auth/accounts/([^/]+)/messages)", [=, this](const Request& req, Response& res) {
        if (!authed(req, res)) return;
        auto target = store_->account(req.matches[1]);
        if (!target) return reply_error(res, 404, kGone);
        neutral_list(*target, req, res);
    });

    s.Delete(R"(/api/sidecar/auth/accounts/([^/]+))", [=](const Request& req, Response& res) {
        if (!authed(req, res)) return;
        auto removed = forget(req.matches[1]);
        if (!removed) return reply_store_error(res, removed.error());
        if (!*removed) return reply_error(res, 404, kGone);
        if (query_flag(req, "log_out", false)) res.set_header("Set-Cookie", cookie_header("", true));
        reply_json(res, 200, {{"success", true}});
    });

    s.Get("/api/sidecar/auth/mail-autoconfig", [this](const Request& req, Response& res) {
        AutoconfigLookup lookup{settings_.autoconfig_base_url, settings_.autoconfig_ca_file,
                                settings_.autoconfig_timeout_ms};
        reply_json(res, 200, autoconfig_reply(trim(req.get_param_value("email")), lookup));
    });

    s.Get("/api/sidecar/mailbox/messages", [=](const Request& req, Response& res) {
        if (auto acc = authed(req, res)) neutral_list(*acc, req, res);
    });

    auto open_message = [=](const Request& req, Response& res, const std::string& id) {
        auto acc = authed(req, res);
        if (!acc) return;
        with(*acc, res, [&](mail::MailService& svc) {
            auto m = svc.message(id, query_text(req, "folder"));
            if (!m) {
                if (m.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
                return reply_mail_error(res, m.error());
            }
            reply_json(res, 200, *m);
        });
    };

    s.Get(R"(/api/sidecar/mailbox/messages/([^/]+))",
          [=](const Request& req, Response& res) { open_message(req, res, req.matches[1]); });

    // The provider prefixes are one engine for password accounts.
    const std::string P = "/api/(?:gmail|graph|apple|imap)";

    s.Get(P + "/messages", [=](const Request& req, Response& res) {
        if (auto acc = authed(req, res)) list_for(*acc, req, res, std::nullopt, true);
    });
    s.Get(P + R"(/messages/([^/]+))", [=](const Request& req, Response& res) { open_message(req, res, req.matches[1]); });
    s.Get(P + "/labels", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        with(*acc, res, [&](mail::MailService& svc) {
            auto f = svc.folders();
            if (!f) return reply_mail_error(res, f.error());
            reply_json(res, 200, {{"labels", labels_json(*f)}});
        });
    });
    s.Get(P + "/profile", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        with(*acc, res, [&](mail::MailService& svc) {
            auto p = svc.profile();
            if (!p) return reply_mail_error(res, p.error());
            reply_json(res, 200, *p);
        });
    });
    s.Get(P + R"(/([A-Za-z0-9_.\-~]+))", [=](const Request& req, Response& res) {
        if (auto acc = authed(req, res)) list_for(*acc, req, res, std::string(req.matches[1]), false);
    });

    s.Delete(P + R"(/messages/([^/]+))", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        with(*acc, res, [&](mail::MailService& svc) {
            auto r = svc.remove(req.matches[1], query_text(req, "folder"));
            if (!r) {
                if (r.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
                return reply_mail_error(res, r.error());
            }
            reply_json(res, 200, {{"success", true}});
        });
    });

    s.Post(P + R"(/messages/(mark-read|mark-unread|star|unstar|archive|spam))", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, small);
        if (!body) return;
        auto id = http::text_field(*body, "message_id", res, true);
        if (!id) return;
        auto folder = http::text_field(*body, "folder", res, false);
        if (!folder) return;
        if (trim(*id).empty()) return reply_error(res, 422, "Choose a message first.");
        static const std::map<std::string, mail::MessageAction> actions = {
            {"mark-read", mail::MessageAction::MarkRead}, {"mark-unread", mail::MessageAction::MarkUnread},
            {"star", mail::MessageAction::Star},          {"unstar", mail::MessageAction::Unstar},
            {"archive", mail::MessageAction::Archive},    {"spam", mail::MessageAction::Spam}};
        const auto action = actions.at(req.matches[1]);
        std::optional<std::string> f = trim(*folder).empty() ? std::nullopt : std::optional(trim(*folder));
        with(*acc, res, [&](mail::MailService& svc) {
            auto r = svc.act(trim(*id), action, f);
            if (!r) {
                if (r.error().kind == mail::MailError::Kind::NotFound) return reply_error(res, 404, kNoMessage);
                return reply_mail_error(res, r.error());
            }
            reply_json(res, 200, {{"success", true}});
        });
    });

    auto compose_route = [=](bool draft) {
        return [=](const Request& req, Response& res) {
            auto acc = authed(req, res);
            if (!acc) return;
            auto body = http::json_body(req, res, large);
            if (!body) return;
            auto m = outgoing(*body, res, draft);
            if (!m) return;
            with(*acc, res, [&](mail::MailService& svc) {
                auto r = draft ? svc.save_draft(*m) : svc.send(*m);
                if (!r) return reply_mail_error(res, r.error());
                reply_json(res, 200, {{"success", true}});
            });
        };
    };
    s.Post("/api/attachments/download", [=](const Request& req, Response& res) {
        auto acc = authed(req, res);
        if (!acc) return;
        auto body = http::json_body(req, res, small);
        if (!body) return;
        auto id = http::text_field(*body, "message_id", res, true);
        if (!id) return;
        auto att = http::text_field(*body, "attachment_id", res, false);
        if (!att) return;
        auto folder = http::text_field(*body, "folder", res, false);
        if (!folder) return;
        std::optional<int> index;
        if (body->contains("attachment_index") && !(*body)["attachment_index"].is_null()) {
            auto i = http::int_field(*body, "attachment_index", res, 0);
            if (!i) return;
            index = static_cast<int>(*i);
        }
        std::optional<std::string> f = trim(*folder).empty() ? std::nullopt : std::optional(trim(*folder));
        with(*acc, res, [&](mail::MailService& svc) {
            auto data = svc.attachment(*id, *att, index, f);
            if (!data) {
                if (data.error().kind == mail::MailError::Kind::NotFound)
                    return reply_error(res, 404, "Attachment not found. The message may have moved; open it again.");
                return reply_mail_error(res, data.error());
            }
            res.status = 200;
            res.set_content(std::move(*data), "application/octet-stream");
        });
    });

    // OAuth sign-in is not offered yet, so no pending sign-in can exist.
    s.Get(R"(/api/sidecar/auth/poll/([^/]+))", [](const Request&, Response& res) {
        reply_error(res, 404, "This sign-in session has expired. Start the sign-in again.");
    });

    s.Post(P + "/send", compose_route(false));
    s.Post(P + "/drafts/save", compose_route(true));
}

} // namespace sidecar::routes
