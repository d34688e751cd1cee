/*
 * Serves the HTTP JSON API for accounts: registration, mailed codes, password and mailbox sign-in,
 * sessions, profile changes and feature requests. configure() sets the loop's limits, error texts
 * and CORS gate, and install() binds each path to a handler of one shared Impl. A handler
 * typically counts the attempt against a limit, parses the body, reads its fields and calls the
 * store. A helper that returns nothing, or true for a limit, has already written the error reply,
 * so its caller must simply return. Bearer tokens are looked up by their SHA-256 hash, and what a
 * request may do follows from the session or mail session found.
 */
#include "account_service/service.hpp"

#include "account_service/secrets.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace account_service {
namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;
using httploop::reply_error;
using httploop::reply_json;

constexpr const char* kNotAuthenticated = "Not authenticated.";
// Sent by both signed_in() and client_access(), so a client meets the same text whether it
// presents a session or a mail session.
constexpr const char* kRevoked = "This device was signed out of your Corvella account. Local data "
                                 "must be cleared; sign in again to continue.";
constexpr const char* kDeleted =
    "This Corvella account was deleted from the admin dashboard. Local data must be cleared.";
constexpr const char* kTooMany = "Too many attempts. Wait a few minutes and try again.";
constexpr const char* kExists = "An account with this email already exists.";
// One text for an unknown address and for a wrong password, so that the reply does not tell which
// of the two it was.
constexpr const char* kWrongLogin = "Incorrect email or password.";
constexpr const char* kVerifyFirst = "Please verify your email before signing in.";
// Covers a code that cannot be parsed, one the store does not accept and an account that has gone
// since; the user's next step is the same for each.
constexpr const char* kBadVerifyCode = "That verification code is not valid or has expired.";
constexpr const char* kBadResetCode = "That reset code is not valid or has expired.";
constexpr const char* kNoProof =
    "This inbox could not prove its address. Sign in to Corvella with your password.";
constexpr const char* kNoAccount =
    "No Corvella account exists for this mailbox. Create an account first.";
constexpr const char* kNoFeature = "That feature request no longer exists.";
// Limits for add_feature(), counted in code points after trimming and inclusive at both ends. The
// messages there spell the numbers out, so both places have to change together.
constexpr std::size_t kTitleMin = 4, kTitleMax = 140, kDetailsMax = 600;
constexpr const char* kUnavailable =
    "The account service cannot reach its database right now. Try again in a moment.";

// Wall-clock time since the Unix epoch. A steady clock would not do, because these values are
// stored and shown as dates, and its starting point has no fixed meaning.
Millis now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Formats UTC to whole seconds; the division drops the milliseconds, so 1500 gives
// "1970-01-01T00:00:01Z".
std::string iso8601(Millis ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    // gmtime_r fills this local struct, whereas plain gmtime shares one static buffer that
    // concurrent requests would overwrite.
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The format yields 20 characters for a four-digit year, plus the terminating null.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    // The length runs from the first to the last non-blank, both included: for "  abc " they are
    // at 2 and 4, so 4 - 2 + 1 = 3. The second search cannot fail, since the first one found a
    // character.
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The form in which addresses are stored, looked up and used in counter keys. Skipping it for one
// of these would let a different letter case miss the account or start a separate counter.
std::string normal_address(const std::string& s) {
    std::string out = trim(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What a mail header may carry and an inbox may have: one "@", both sides, no blanks or
// controls, a dot in the domain.
bool plausible_address(const std::string& a) {
    const auto at = a.find('@');
    // After the length check this refuses no "@", an empty local part ("@b.c"), an empty domain
    // ("a@") and a second "@". It must come before the substr below, which relies on a valid
    // position.
    if (a.size() > 254 || at == std::string::npos || at == 0 || at + 1 >= a.size() ||
        a.find('@', at + 1) != std::string::npos)
        return false;
    if (std::ranges::any_of(a, [](unsigned char c) {
            // Everything up to 0x20 covers the control characters, CR and LF included, as well as
            // the blank, so an accepted address cannot break out of a mail header line. Bytes
            // above 0x7f pass.
            return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' ||
                   c == '"' || c == '\\';
        }))
        return false;
    const std::string domain = a.substr(at + 1);
    return domain.find('.') != std::string::npos && !domain.starts_with('.') &&
           !domain.ends_with('.');
}

// Characters as the user counts them (code points of the UTF-8 the JSON parser has checked).
std::size_t characters(const std::string& s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: "é" is C3 A9, of which only C3 is counted, giving 1.
    return static_cast<std::size_t>(
        std::ranges::count_if(s, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

// The view carries the vote count and whether the asking account voted, so the same request can
// give different JSON to different accounts.
json feature_json(const FeatureRequestView& v) {
    return {{"id", v.request.feature_id},
            {"title", v.request.title},
            {"description", v.request.description},
            {"voteCount", v.vote_count},
            {"viewerHasVoted", v.viewer_has_voted},
            {"createdAt", iso8601(v.request.created_at)}};
}

// 422 in the field-validation shape.
void reply_invalid(Response& res, const std::string& field, const std::string& msg) {
    // The nested braces build {"detail": [{"loc": ["body", field], "msg": msg}]}. The list has one
    // entry because Fields stops at the first bad field.
    reply_json(res, 422, {{"detail", json::array({{{"loc", {"body", field}}, {"msg", msg}}})}});
}

// A field read from a JSON body: the 422 is written when it is missing (if required) or of
// the wrong type; never with its value.
struct Fields {
    // A reference, so the parsed body has to outlive this object; handlers keep it in a local
    // declared before their Fields.
    const json& body;
    Response& res;
    // Once set, a 422 has been written and later reads return nothing without touching the reply.
    // It also tells an optional field that was left out (empty result, false) from one of the
    // wrong type (empty result, true).
    bool failed = false;

    // JSON null counts as missing. An empty string is text and is returned as it stands, so
    // callers that need content must check for it themselves.
    std::optional<std::string> text(const char* name, bool required) {
        if (failed)
            return std::nullopt;
        auto it = body.find(name);
        if (it == body.end() || it->is_null()) {
            if (required) {
                reply_invalid(res, name, "Field required.");
                failed = true;
            }
            return std::nullopt;
        }
        if (!it->is_string()) {
            reply_invalid(res, name, "Must be text.");
            failed = true;
            return std::nullopt;
        }
        return it->get<std::string>();
    }
    // Required, and returned already normalized, so the result can go straight to the store or
    // into a counter key.
    std::optional<std::string> address(const char* name) {
        auto v = text(name, true);
        if (!v)
            return std::nullopt;
        std::string a = normal_address(*v);
        if (!plausible_address(a)) {
            reply_invalid(res, name, "Enter a valid email address.");
            failed = true;
            return std::nullopt;
        }
        return a;
    }
    // For choosing a new password: sizes 8 to 1024 pass, both ends included, and nothing is
    // trimmed. Checks of an existing password read it with text() instead, so an odd length there
    // ends in the ordinary wrong-password answer rather than a 422.
    std::optional<std::string> password(const char* name) {
        auto v = text(name, true);
        if (!v)
            return std::nullopt;
        if (v->size() < 8) {
            reply_invalid(res, name, "Use at least 8 characters.");
            failed = true;
            return std::nullopt;
        }
        if (v->size() > 1024) {
            reply_invalid(res, name, "Use at most 1024 characters.");
            failed = true;
            return std::nullopt;
        }
        return v;
    }
    // For optional nested objects. The pointer leads into body and is valid only as long as body
    // is alive and unchanged; null means absent, JSON null or an earlier or present failure, which
    // `failed` tells apart.
    const json* object(const char* name) {
        if (failed)
            return nullptr;
        auto it = body.find(name);
        if (it == body.end() || it->is_null())
            return nullptr;
        if (!it->is_object()) {
            reply_invalid(res, name, "Must be an object.");
            failed = true;
            return nullptr;
        }
        return &*it;
    }
};

// Lenient, unlike Fields::text(): a null object, a missing key or a value of another type all give
// nothing, and no 422 is written. That lets read_profile() pass the result of Fields::object() on
// without checking it.
std::optional<std::string> opt_text(const json* obj, const char* name) {
    if (!obj)
        return std::nullopt;
    auto it = obj->find(name);
    if (it == obj->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Writes an absent value as JSON null, so the key is present in the reply in either case.
json opt_json(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

json account_json(const AccountRecord& a) {
    // The settings are kept as JSON text. With exceptions off, text that does not parse gives a
    // discarded value, which is not an object, so the check below turns it into {} and one bad row
    // cannot make the account unreadable.
    json settings = json::parse(a.shared_calendar_settings, nullptr, false);
    if (!settings.is_object())
        settings = json::object();
    return {{"accountId", a.account_id},
            {"email", a.email},
            {"fullName", a.full_name},
            {"emailVerified", a.email_verified},
            {"primaryMailboxEmail", a.primary_mailbox_email},
            {"primaryMailboxProvider", a.primary_mailbox_provider},
            {"locale", opt_json(a.locale)},
            {"timezone", opt_json(a.timezone)},
            {"onboarding",
             {{"completed", a.onboarding_completed},
              {"demographics", {{"gender", opt_json(a.gender)}, {"birthday", opt_json(a.birthday)}}},
              {"sharedCalendarSettings", settings},
              {"savedInboxCount", a.saved_inbox_count},
              {"currentMailboxId", opt_json(a.current_mailbox_id)}}}};
}

// The profile part of register and complete-onboarding bodies.
ProfileUpdate read_profile(const json& body, Fields& f, const AccountRecord* current) {
    ProfileUpdate p;
    // With an existing account its primary mailbox is the starting value, so a body that omits
    // those fields keeps them. The other fields are not prefilled and reach the store empty when
    // omitted.
    if (current) {
        p.primary_mailbox_email = current->primary_mailbox_email;
        p.primary_mailbox_provider = current->primary_mailbox_provider;
    }
    if (auto v = f.text("primaryMailboxEmail", false))
        p.primary_mailbox_email = normal_address(*v);
    if (auto v = f.text("primaryMailboxProvider", false))
        p.primary_mailbox_provider = trim(*v);
    p.locale = f.text("locale", false);
    p.timezone = f.text("timezone", false);
    const json* demographics = f.object("demographics");
    p.gender = opt_text(demographics, "gender");
    p.birthday = opt_text(demographics, "birthday");
    if (const json* onboarding = f.object("onboarding")) {
        auto count = onboarding->find("savedInboxCount");
        // Only whole numbers are taken and negative ones become 0: -3 is read as 0, while 2.5 or
        // "2" leaves the default.
        if (count != onboarding->end() && count->is_number_integer())
            p.saved_inbox_count = std::max<std::int64_t>(0, count->get<std::int64_t>());
        p.current_mailbox_id = opt_text(onboarding, "currentMailboxId");
    }
    (void)body;
    return p;
}

} // namespace

// What every handler works on. The first three members are references that the caller of the
// AccountService constructor must keep alive; no per-request state is kept here, because the one
// object serves all requests.
struct AccountService::Impl {
    AccountStore& store;
    const Mailer& mailer;
    IdTokenVerifier& verifier;
    ServiceSettings settings;

    // ---- helpers ----

    std::string client_of(const Request& req) const {
        // The header counts only when the settings say so, since any client can send it. Proxies
        // append to it, so the last entry is the one added nearest to this service: "a, b" gives
        // "b".
        if (settings.trust_forwarded_for && req.has_header("X-Forwarded-For")) {
            const std::string all = req.get_header_value("X-Forwarded-For");
            const auto comma = all.rfind(',');
            const std::string last = trim(comma == std::string::npos ? all : all.substr(comma + 1));
            // An empty last entry, as in "a,", falls through to the peer's own address, so the
            // counter key does not end up blank.
            if (!last.empty())
                return last;
        }
        return req.remote_addr;
    }

    // The store's own message goes to stderr only; the client gets a fixed text. Returning void
    // lets handlers write `return store_failed(...)`.
    void store_failed(Response& res, const StoreError& e) const {
        std::fprintf(stderr, "account store: %s\n", e.message.c_str());
        reply_error(res, 503, kUnavailable);
    }

    // True (and the 429 written) when the counter is over its limit.
    bool over_limit(Response& res, const std::string& key, std::int64_t limit) {
        auto n = store.count_attempt(key, settings.limits.window, now_ms());
        if (!n) {
            store_failed(res, n.error());
            return true;
        }
        if (*n > limit) {
            reply_error(res, 429, kTooMany);
            return true;
        }
        return false;
    }

    // True (and the 429 written) when `limit` failures are counted already.
    bool at_limit(Response& res, const std::string& key, std::int64_t limit) {
        auto n = store.attempt_count(key, settings.limits.window, now_ms());
        if (!n) {
            store_failed(res, n.error());
            return true;
        }
        if (*n >= limit) {
            reply_error(res, 429, kTooMany);
            return true;
        }
        return false;
    }

    std::optional<json> body_of(const Request& req, Response& res) {
        // Exceptions are off, so a parse error comes back as a discarded value. An empty body
        // takes this path too and gets the 422.
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) {
            reply_error(res, 422, "The request body is not valid JSON.");
            return std::nullopt;
        }
        if (!body.is_object()) {
            reply_error(res, 422, "The request body must be a JSON object.");
            return std::nullopt;
        }
        return body;
    }

    // Creates the session and builds its reply body without sending it; the caller sends it when
    // there is one. Nothing is returned once a store error has been answered.
    std::optional<json> session_reply(Response& res, const AccountRecord& a, bool with_token) {
        const Millis now = now_ms();
        // The raw token exists only here and in the reply. The store receives its hash, so a lost
        // token cannot be recovered from there and the user has to sign in again.
        const std::string token = random_token(32);
        // The id is drawn separately from the token, so it can be shown in replies and used to end
        // the session without serving as a credential. 16 bytes make 32 hex digits, 37 characters
        // with the prefix.
        SessionRecord s{"sess_" + random_hex(16), a.account_id, sha256_hex(token), now,
                        now + settings.lifetimes.session};
        if (auto r = store.create_session(s); !r) {
            store_failed(res, r.error());
            return std::nullopt;
        }
        json out = {{"sessionId", s.session_id},
                    {"expiresAt", iso8601(s.expires_at)},
                    {"account", account_json(a)}};
        if (with_token)
            out["token"] = token;
        return out;
    }

    // Copies of both records as they were when the request came in; after a write the account part
    // is stale until reply_fresh() reloads it.
    struct Signed {
        SessionRecord session;
        AccountRecord account;
    };

    // The account of the request's bearer; otherwise the 401 is written: the revocation texts
    // only for a revoked or deleted account, "Not authenticated." for everything else.
    std::optional<Signed> signed_in(const Request& req, Response& res) {
        const std::string token = httploop::bearer_token(req);
        if (token.empty()) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        // Hashing the presented token gives the value session_reply() stored. The result has two
        // layers: the outer one is a store error (503), the inner one is empty when no session
        // matches (401).
        auto s = store.find_session(sha256_hex(token));
        if (!s) {
            store_failed(res, s.error());
            return std::nullopt;
        }
        if (!*s) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        // These two checks come before the expiry check so that a session which was revoked and
        // has since expired still gets the text telling the app to clear its local data.
        if ((*s)->ended == SessionRecord::Ended::Revoked) {
            reply_error(res, 401, kRevoked);
            return std::nullopt;
        }
        if ((*s)->ended == SessionRecord::Ended::Deleted) {
            reply_error(res, 401, kDeleted);
            return std::nullopt;
        }
        // A session whose expiry equals the current millisecond is already over.
        if ((*s)->expires_at <= now_ms()) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        auto a = store.find_account_by_id((*s)->account_id);
        if (!a) {
            store_failed(res, a.error());
            return std::nullopt;
        }
        // The session row can outlast its account; without this check the dereference below would
        // act on an empty optional.
        if (!*a) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        return Signed{**s, **a};
    }

    // A signed-in call's account and its JSON object body; otherwise the reply is written.
    struct SignedBody {
        Signed s;
        json body;
    };
    // The bearer is checked before the body is parsed, so a caller who is not signed in gets the
    // 401 whatever the body holds.
    std::optional<SignedBody> signed_with_body(const Request& req, Response& res) {
        auto s = signed_in(req, res);
        if (!s)
            return std::nullopt;
        auto body = body_of(req, res);
        if (!body)
            return std::nullopt;
        return SignedBody{std::move(*s), std::move(*body)};
    }

    // Counterpart of signed_in() for the tokens issued by mail_session_route(). The two kinds are
    // looked up in different store calls. The current time is handed to the store here, and no
    // expiry check follows in this function.
    std::optional<MailSessionRecord> mail_session(const Request& req, Response& res) {
        const std::string token = httploop::bearer_token(req);
        if (token.empty()) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        auto m = store.find_mail_session(sha256_hex(token), now_ms());
        if (!m) {
            store_failed(res, m.error());
            return std::nullopt;
        }
        if (!*m) {
            reply_error(res, 401, kNotAuthenticated);
            return std::nullopt;
        }
        return **m;
    }

    // Issues a code and mails it; a mail that could not go is logged, never answered (the user
    // asks again).
    void mail_code(const AccountRecord& a, CodePurpose purpose) {
        const OneTimeCode code = make_code();
        const Millis now = now_ms();
        // The code is stored before it is mailed, so one that reaches the inbox already has its
        // row. Only the two hashes are stored; the text itself goes into the mail.
        if (auto r = store.issue_code({code.lookup_hash, code.secret_hash, a.account_id, purpose,
                                       now, now + settings.lifetimes.code});
            !r) {
            // Logged without an answer because the callers reply in their own way:
            // register_account() still reports the new account, and send_code() must not reveal
            // that the address exists.
            std::fprintf(stderr, "account store: %s\n", r.error().message.c_str());
            return;
        }
        const bool verify = purpose == CodePurpose::VerifyEmail;
        const std::string subject =
            verify ? "Your Corvella verification code" : "Your Corvella password reset code";
        const std::string text =
            (verify ? std::string("Paste this code into Corvella to verify your email address:\n\n")
                    : std::string("Paste this code into Corvella to choose a new password:\n\n")) +
            "    " + code.text +
            "\n\nThe code works once, for 15 minutes. If you did not ask for it, you can ignore "
            "this message.\n";
        auto sent = mailer.send(a.email, subject, text);
        if (sent)
            std::fprintf(stderr, "mail (%s) sent: %s\n", verify ? "verification" : "reset",
                         sent->c_str());
        else
            std::fprintf(stderr, "mail (%s) not sent: %s\n", verify ? "verification" : "reset",
                         sent.error().c_str());
    }

    // ---- routes ----

    void register_account(const Request& req, Response& res) {
        // Counted before the body is even parsed, so malformed requests use up the client's
        // allowance too.
        if (over_limit(res, "register:client:" + client_of(req), settings.limits.register_per_client))
            return;
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto email = f.address("email");
        // The password is not read when the address failed, so an empty password alone covers both
        // failures below, each with its reply written.
        auto password = email ? f.password("password") : std::nullopt;
        if (!password)
            return;
        ProfileUpdate p = read_profile(*body, f, nullptr);
        auto full_name = f.text("fullName", false);
        // fullName and the profile fields are optional, so an empty result proves nothing; this
        // flag is the only sign that one of them had the wrong type and was answered.
        if (f.failed)
            return;
        if (p.primary_mailbox_email.empty())
            p.primary_mailbox_email = *email;
        auto existing = store.find_account_by_email(*email);
        if (!existing)
            return store_failed(res, existing.error());
        // Checked before hashing because Argon2 is slow and memory-hungry by design, and a taken
        // address needs no hash.
        if (*existing)
            return reply_error(res, 409, kExists);
        auto hash = hash_password(*password);
        if (!hash)
            return reply_error(res, 500, "The account could not be created. Try again.");
        const Millis now = now_ms();
        AccountRecord a;
        a.account_id = "acct_" + random_hex(16);
        a.email = *email;
        a.password_hash = *hash;
        a.full_name = full_name ? trim(*full_name) : "";
        a.primary_mailbox_email = p.primary_mailbox_email;
        a.primary_mailbox_provider = p.primary_mailbox_provider;
        a.locale = p.locale;
        a.timezone = p.timezone;
        a.gender = p.gender;
        a.birthday = p.birthday;
        a.saved_inbox_count = p.saved_inbox_count;
        a.current_mailbox_id = p.current_mailbox_id;
        a.created_at = a.updated_at = now;
        if (auto r = store.create_account(a); !r) {
            // Two registrations for one address can both pass the lookup above; the store then
            // refuses the later one, which gets the same 409.
            if (r.error().kind == StoreError::Kind::Conflict)
                return reply_error(res, 409, kExists);
            return store_failed(res, r.error());
        }
        // Uses the same key as send_code(), so the registration mail and later resends share one
        // allowance per address. If counting fails or the allowance is used up, no mail is sent
        // but the 201 stands, as the account exists by now.
        if (auto n = store.count_attempt("mail:address:" + a.email, settings.limits.window, now);
            n && *n <= settings.limits.mail_per_address)
            mail_code(a, CodePurpose::VerifyEmail);
        reply_json(res, 201,
                   {{"success", true},
                    {"requiresEmailVerification", true},
                    {"email", a.email},
                    {"message", "Check your email for a verification code."}});
    }

    void lookup(const Request& req, Response& res) {
        if (over_limit(res, "lookup:client:" + client_of(req), settings.limits.lookup_per_client))
            return;
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto email = f.address("email");
        if (!email)
            return;
        // The outer result is a store failure; the inner optional, empty when nobody has the
        // address, is what the reply reports.
        auto a = store.find_account_by_email(*email);
        if (!a)
            return store_failed(res, a.error());
        reply_json(res, 200, {{"exists", a->has_value()}});
    }

    // verify-email and reset-password: the code's own attempts are counted by the store; the
    // client's attempts across codes here.
    std::optional<std::string> consume(const Request& req, Response& res, CodePurpose purpose,
                                       const std::string& pasted, const char* invalid) {
        // The key has no purpose in it, so verification and reset attempts draw on one allowance.
        // It is raised before parsing, so text that could never be a code costs an attempt as
        // well.
        if (over_limit(res, "code:client:" + client_of(req), settings.limits.code_per_client))
            return std::nullopt;
        auto code = parse_code(pasted);
        if (!code) {
            reply_error(res, 400, invalid);
            return std::nullopt;
        }
        // The row is found by the lookup hash and the purpose goes along with it, so the store can
        // tell a verification code from a reset code. Finding, comparing and using up the code is
        // one store call here.
        auto r = store.consume_code(purpose, code->lookup_hash, code->secret_hash, now_ms(),
                                    settings.limits.code_attempts);
        if (!r) {
            store_failed(res, r.error());
            return std::nullopt;
        }
        if (!r->consumed) {
            reply_error(res, 400, invalid);
            return std::nullopt;
        }
        return r->account_id;
    }

    // A good code also signs the user in: the reply carries a fresh session with its token, so no
    // password is asked for again.
    void verify_email(const Request& req, Response& res) {
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto token = f.text("token", true);
        if (!token)
            return;
        auto id = consume(req, res, CodePurpose::VerifyEmail, *token, kBadVerifyCode);
        if (!id)
            return;
        // NotFound means the account disappeared after the code was issued. It is answered like a
        // bad code, not as a store outage.
        if (auto r = store.mark_email_verified(*id, now_ms()); !r)
            return r.error().kind == StoreError::Kind::NotFound
                       ? reply_error(res, 400, kBadVerifyCode)
                       : store_failed(res, r.error());
        auto a = store.find_account_by_id(*id);
        if (!a)
            return store_failed(res, a.error());
        if (!*a)
            return reply_error(res, 400, kBadVerifyCode);
        if (auto out = session_reply(res, **a, true))
            reply_json(res, 200, *out);
    }

    // resend-verification and forgot-password: the same answer whatever the address.
    void send_code(const Request& req, Response& res, CodePurpose purpose) {
        const char* message =
            purpose == CodePurpose::VerifyEmail
                ? "If that address is waiting for verification, we sent a new code."
                : "If an account exists for this address, we sent a reset code.";
        if (over_limit(res, "mail:client:" + client_of(req), settings.limits.mail_per_client))
            return;
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto email = f.address("email");
        if (!email)
            return;
        // Counted before the account is looked up, so known and unknown addresses use up their
        // allowance alike.
        auto n = store.count_attempt("mail:address:" + *email, settings.limits.window, now_ms());
        if (!n)
            return store_failed(res, n.error());
        // Over the limit no mail goes out, yet the reply stays the usual 200; a 429 here would
        // break the promise of one answer for all addresses.
        if (*n <= settings.limits.mail_per_address) {
            auto a = store.find_account_by_email(*email);
            if (!a)
                return store_failed(res, a.error());
            // A reset code goes to any existing account, a verification code only to one still
            // unverified. The skipped cases fall through to the same message.
            if (*a && (purpose == CodePurpose::ResetPassword || !(*a)->email_verified))
                mail_code(**a, purpose);
        }
        reply_json(res, 200, {{"message", message}});
    }

    void login(const Request& req, Response& res) {
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        // Read as plain text, not with address(): a malformed address simply matches no account
        // and ends in the same 401 as an unknown one.
        auto email_text = f.text("email", true);
        auto password = email_text ? f.text("password", true) : std::nullopt;
        if (!password)
            return;
        const std::string email = normal_address(*email_text);
        // Failed attempts are counted, so that signing in often is never refused.
        const std::string by_client = "login-failed:client:" + client_of(req),
                          by_address = "login-failed:address:" + email;
        // Both counters are only read here. The client key slows one caller trying many addresses,
        // the address key slows many callers trying one account.
        if (at_limit(res, by_client, settings.limits.login_per_client) ||
            at_limit(res, by_address, settings.limits.login_per_address))
            return;
        // Raises both counters and then answers, so each failed login counts once per key. If a
        // count cannot be stored the reply is the 503 instead; the return inside the loop keeps a
        // second reply from being written.
        auto failed = [&] {
            for (const auto& key : {by_client, by_address})
                if (auto r = store.count_attempt(key, settings.limits.window, now_ms()); !r)
                    return store_failed(res, r.error());
            reply_error(res, 401, kWrongLogin);
        };
        auto a = store.find_account_by_email(email);
        if (!a)
            return store_failed(res, a.error());
        if (!*a) {
            // Without this, an unknown address would be answered much faster than a wrong
            // password, and the time would give away what the shared text hides.
            spend_password_check(*password);
            return failed();
        }
        if (!password_matches((*a)->password_hash, *password))
            return failed();
        // Comes after the password check, so only someone who knows the password learns that the
        // address is unverified. This refusal is not counted as a failed login.
        if (!(*a)->email_verified)
            return reply_error(res, 403, kVerifyFirst);
        if (auto out = session_reply(res, **a, true))
            reply_json(res, 200, *out);
    }

    // Exchanges a mail provider's ID token for a short credential of this service's own. It proves
    // control of an inbox, not a sign-in: login_sso() and client_access() accept it, while
    // signed_in() looks elsewhere.
    void mail_session_route(const Request& req, Response& res) {
        if (over_limit(res, "mail-session:client:" + client_of(req),
                       settings.limits.mail_session_per_client))
            return;
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto provider = f.text("provider", true);
        auto id_token = provider ? f.text("id_token", true) : std::nullopt;
        if (!id_token)
            return;
        const Millis now = now_ms();
        // The verifier takes the time in seconds, hence the division. The reason for a refusal
        // goes to the log, and the client sees one fixed text.
        auto proved = verifier.verify(trim(*provider), trim(*id_token), now / 1000);
        if (!proved) {
            std::fprintf(stderr, "mail-session refused: %s\n", proved.error().c_str());
            return reply_error(res, 401, kNoProof);
        }
        const std::string token = random_token(32);
        // Address and provider come from the verified proof, not from the request body, so a
        // caller cannot name an inbox of its choosing.
        MailSessionRecord m{sha256_hex(token), proved->email, proved->provider, now,
                            now + settings.lifetimes.mail_session};
        if (auto r = store.create_mail_session(m); !r)
            return store_failed(res, r.error());
        reply_json(res, 200,
                   {{"token", token}, {"expiresAt", iso8601(m.expires_at)}, {"email", m.email}});
    }

    void login_sso(const Request& req, Response& res) {
        auto m = mail_session(req, res);
        if (!m)
            return;
        // Looks up by mailbox rather than by sign-in address, using the address that was proved
        // when the mail session was made.
        auto a = store.find_account_for_mailbox(m->email);
        if (!a)
            return store_failed(res, a.error());
        if (!*a)
            return reply_error(res, 404, kNoAccount);
        if (!(*a)->email_verified)
            return reply_error(res, 403, kVerifyFirst);
        if (auto out = session_reply(res, **a, true))
            reply_json(res, 200, *out);
    }

    // Tells a client that knows only its mailbox whether it may go on. Access is refused in two
    // cases, revoked devices or a deleted account; a mailbox that never had an account gets
    // access.
    void client_access(const Request& req, Response& res) {
        auto m = mail_session(req, res);
        if (!m)
            return;
        auto a = store.find_account_for_mailbox(m->email);
        if (!a)
            return store_failed(res, a.error());
        // A live account is decisive, so the tombstone is asked for only when there is none. An
        // address that was deleted and later registered again is therefore not told to clear its
        // data.
        if (*a) {
            if ((*a)->devices_revoked_at)
                return reply_error(res, 401, kRevoked);
            return reply_json(res, 200, {{"access", true}});
        }
        auto t = store.find_tombstone(m->email);
        if (!t)
            return store_failed(res, t.error());
        if (*t)
            return reply_error(res, 401, kDeleted);
        reply_json(res, 200, {{"access", true}});
    }

    void me(const Request& req, Response& res) {
        if (auto s = signed_in(req, res))
            reply_account(res, *s);
    }

    // The same shape as session_reply() but without a token, since the client already holds the
    // one it sent.
    void reply_account(Response& res, const Signed& s) {
        reply_json(res, 200,
                   {{"sessionId", s.session.session_id},
                    {"expiresAt", iso8601(s.session.expires_at)},
                    {"account", account_json(s.account)}});
    }

    // After a change: the session's reply with the account as it is now.
    void reply_fresh(Response& res, Signed& s) {
        auto a = store.find_account_by_id(s.account.account_id);
        if (!a)
            return store_failed(res, a.error());
        if (!*a)
            return reply_error(res, 401, kNotAuthenticated);
        s.account = **a;
        reply_account(res, s);
    }

    void logout(const Request& req, Response& res) {
        auto s = signed_in(req, res);
        if (!s)
            return;
        // Ends only the session that made the call; other devices of the account are not touched
        // here.
        if (auto r = store.end_session(s->session.session_id); !r)
            return store_failed(res, r.error());
        reply_json(res, 200, json::object());
    }

    // The new password is validated before the code is consumed, so one that is too short does not
    // cost the user the code. Marking the address as verified comes last and its result is
    // dropped: the password has changed by then, and a failure there must not report otherwise.
    void reset_password(const Request& req, Response& res) {
        auto body = body_of(req, res);
        if (!body)
            return;
        Fields f{*body, res};
        auto token = f.text("token", true);
        auto password = token ? f.password("newPassword") : std::nullopt;
        if (!password)
            return;
        auto id = consume(req, res, CodePurpose::ResetPassword, *token, kBadResetCode);
        if (!id)
            return;
        auto hash = hash_password(*password);
        if (!hash)
            return reply_error(res, 500, "The password could not be changed. Try again.");
        if (auto r = store.change_password(*id, *hash, "", now_ms()); !r)
            return r.error().kind == StoreError::Kind::NotFound
                       ? reply_error(res, 400, kBadResetCode)
                       : store_failed(res, r.error());
        // The mailed code proved the address as well as a verification code would.
        (void)store.mark_email_verified(*id, now_ms());
        reply_json(res, 200,
                   {{"message", "Your password was updated. Sign in with your new password."}});
    }

    // A signed-in call's password check, counted per account.
    bool password_ok(Response& res, const Signed& s, const std::string& password,
                     const char* wrong) {
        // Counts every check, right or wrong, unlike login(), which counts failures. The key is
        // the account, so change_email() and change_password() share the allowance across all its
        // sessions.
        if (over_limit(res, "password:account:" + s.account.account_id,
                       settings.limits.password_per_account))
            return false;
        if (!password_matches(s.account.password_hash, password)) {
            // 403 rather than 401, because the session itself is still good; a client that treats
            // 401 as signed out should not do so over a mistyped password.
            reply_error(res, 403, wrong);
            return false;
        }
        return true;
    }

    void change_email(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        // The names refer into *call, and `f` in turn refers to body, so `call` has to stay alive
        // to the end of the handler.
        auto& [s, body] = *call;
        Fields f{body, res};
        auto email = f.address("newEmail");
        auto password = email ? f.text("password", true) : std::nullopt;
        if (!password || !password_ok(res, s, *password, "Your password is not correct."))
            return;
        // For the address the account already has nothing is written, and the call succeeds with
        // the current account. The comparison works because both sides are normalized.
        if (*email != s.account.email) {
            if (auto r = store.change_email(s.account.account_id, *email, now_ms()); !r)
                return r.error().kind == StoreError::Kind::Conflict
                           ? reply_error(res, 409, kExists)
                           : store_failed(res, r.error());
        }
        reply_fresh(res, s);
    }

    void change_password(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        Fields f{body, res};
        auto current = f.text("currentPassword", true);
        // The current password is read with text() so that it is judged by the hash alone; only
        // the new one has to meet the length rules.
        auto fresh = current ? f.password("newPassword") : std::nullopt;
        // Reading and validating come first, so a bad new password is answered with a 422 before
        // the account's password counter is raised.
        if (!fresh ||
            !password_ok(res, s, *current, "Your current password is not correct."))
            return;
        auto hash = hash_password(*fresh);
        if (!hash)
            return reply_error(res, 500, "The password could not be changed. Try again.");
        if (auto r = store.change_password(s.account.account_id, *hash, s.session.session_id,
                                           now_ms());
            !r)
            return store_failed(res, r.error());
        reply_json(res, 200, {{"message", "Your password was updated."}});
    }

    void complete_onboarding(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        Fields f{body, res};
        // Passing the account keeps its primary mailbox when the body does not mention it;
        // registration passes null because there is nothing to keep yet.
        ProfileUpdate p = read_profile(body, f, &s.account);
        if (f.failed)
            return;
        if (auto r = store.complete_onboarding(s.account.account_id, p, now_ms()); !r)
            return store_failed(res, r.error());
        reply_fresh(res, s);
    }

    // The device's profile: the latest report of each session (one session per signed-in
    // device) is kept.
    void client_profile(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        // The body is stored whole as JSON text; beyond being an object, its content is not
        // checked.
        if (auto r = store.save_client_profile(
                {s.account.account_id, s.session.session_id, body.dump(), now_ms()});
            !r)
            return store_failed(res, r.error());
        reply_json(res, 200, {{"saved", true}});
    }

    void list_features(const Request& req, Response& res) {
        auto s = signed_in(req, res);
        if (!s)
            return;
        // The account id goes along so that each entry can say whether this viewer voted for it.
        auto list = store.list_feature_requests(s->account.account_id);
        if (!list)
            return store_failed(res, list.error());
        json features = json::array();
        for (const auto& v : *list)
            features.push_back(feature_json(v));
        reply_json(res, 200, {{"features", features}});
    }

    void add_feature(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        Fields f{body, res};
        auto title = f.text("title", true);
        auto details = title ? f.text("description", false) : std::nullopt;
        // Covers a missing or non-text title and a non-text description. Past this line title
        // holds a value, which the dereference below needs; details may still be empty.
        if (f.failed)
            return;
        const std::string t = trim(*title), d = details ? trim(*details) : std::string();
        // Measured after trimming and in code points, so "  ab  " counts as 2 and is refused,
        // while four accented letters pass although they take eight bytes.
        if (characters(t) < kTitleMin)
            return reply_invalid(res, "title", "Use at least 4 characters.");
        if (characters(t) > kTitleMax)
            return reply_invalid(res, "title", "Use at most 140 characters.");
        if (characters(d) > kDetailsMax)
            return reply_invalid(res, "description", "Use at most 600 characters.");
        // Checked after validation, so a title that is too short or too long does not use up the
        // account's allowance.
        if (over_limit(res, "feature-idea:account:" + s.account.account_id,
                       settings.limits.feature_ideas_per_account))
            return;
        // 12 bytes make 24 hex digits, so the id has 29 characters, all of them within the
        // alphabet and the 64-character limit of the vote route's pattern. A longer or different
        // id format must still fit there.
        const FeatureRequestRecord r{"feat_" + random_hex(12), t, d, s.account.account_id, now_ms()};
        if (auto made = store.create_feature_request(r); !made)
            return store_failed(res, made.error());
        // The reply is built from the record itself with no votes, not even the author's, instead
        // of reading the new row back.
        reply_json(res, 201, {{"feature", feature_json({r, 0, false})}});
    }

    // The body states the wanted position instead of toggling it, so `upvoted` is passed on as
    // given and a repeated call asks for the same state again.
    void vote_feature(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        auto it = body.find("upvoted");
        // Here JSON null is a present value of the wrong type and gets "Must be true or false.";
        // only an absent key is "Field required.".
        if (it == body.end() || !it->is_boolean())
            return reply_invalid(res, "upvoted",
                                 it == body.end() ? "Field required." : "Must be true or false.");
        // matches[1] is the id captured by the route pattern in install(), so this handler works
        // only under a route with that group.
        auto v = store.set_feature_vote(req.matches[1].str(), s.account.account_id,
                                        it->get<bool>(), now_ms());
        if (!v)
            return v.error().kind == StoreError::Kind::NotFound ? reply_error(res, 404, kNoFeature)
                                                                : store_failed(res, v.error());
        reply_json(res, 200, {{"feature", feature_json(*v)}});
    }

    void calendar_settings(const Request& req, Response& res) {
        auto call = signed_with_body(req, res);
        if (!call)
            return;
        auto& [s, body] = *call;
        auto it = body.find("sharedCalendarSettings");
        // An empty object is accepted. The text stored below is what account_json() later parses
        // back into the account's reply.
        if (it == body.end() || !it->is_object())
            return reply_invalid(res, "sharedCalendarSettings",
                                 it == body.end() ? "Field required." : "Must be an object.");
        if (auto r = store.set_calendar_settings(s.account.account_id, it->dump(), now_ms()); !r)
            return store_failed(res, r.error());
        reply_fresh(res, s);
    }
};

// Impl is shared so that the callbacks made in configure() and install() can hold it beyond this
// object's life. The store, mailer and verifier are not kept alive that way and must outlast the
// callbacks.
AccountService::AccountService(AccountStore& store, const Mailer& mailer,
                               IdTokenVerifier& verifier, ServiceSettings settings)
    : impl_(std::make_shared<Impl>(Impl{store, mailer, verifier, std::move(settings)})) {}

void AccountService::configure(httploop::LoopSettings& loop) {
    loop.service_name = "account";
    // 64u << 10 is 65536 bytes, or 64 KiB.
    loop.body_limit = 64u << 10;
    loop.status_detail = [](int status) -> std::string {
        switch (status) {
        case 404:
            return "Not Found";
        case 413:
            return "The request is too large.";
        case 408:
            return "The request took too long to arrive. Try again.";
        case 431:
            return "The request headers are too large.";
        default:
            // Unlisted codes fall into two groups: 500 and above blame the service, anything lower
            // blames the request.
            return status >= 500 ? "The account service hit an internal problem. Try again."
                                 : "The request could not be read. Try again.";
        }
    };
    // The app's page calls the service from its own origin: CORS for that origin only. Calls
    // carry a bearer token, never a cookie, so no credentials are allowed.
    loop.before_gates = [impl = impl_](const Request& req, Response& res) {
        const std::string origin = req.get_header_value("Origin");
        // An exact match against the configured list, scheme and port included. Requests without
        // an Origin header, as from programs that are not browsers, count as not allowed but still
        // go on to the routes.
        const bool allowed =
            !origin.empty() && std::ranges::find(impl->settings.allowed_origins, origin) !=
                                   impl->settings.allowed_origins.end();
        if (allowed) {
            res.set_header("Access-Control-Allow-Origin", origin);
            // The header above changes with the caller's Origin, so a cache must not hand one
            // origin's reply to another.
            res.set_header("Vary", "Origin");
        }
        // Preflights end here because no OPTIONS route is installed. The methods listed must cover
        // those used in install(); a route with another method would be blocked by browsers until
        // it is added.
        if (req.method == "OPTIONS") {
            if (allowed) {
                res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
                res.set_header("Access-Control-Allow-Headers", "content-type, authorization");
                // Browsers may reuse the preflight answer for 600 seconds, so a change to the
                // allowed origins or headers can take ten minutes to reach them.
                res.set_header("Access-Control-Max-Age", "600");
                res.status = 204;
            } else {
                reply_error(res, 403, "Cross-origin requests are only accepted from the Corvella app.");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        // A request from another origin is still processed, only without the CORS headers, so the
        // browser keeps the reply from the page that asked. What protects the data is the bearer
        // token.
        return httplib::Server::HandlerResponse::Unhandled;
    };
}

void AccountService::install(httplib::Server& server) {
    // Turns a member function into a handler the server can store. Each handler copies the shared
    // pointer, so Impl lives as long as the server holds its routes.
    auto route = [impl = impl_](void (Impl::*fn)(const Request&, Response&)) {
        return [impl, fn](const Request& req, Response& res) { ((*impl).*fn)(req, res); };
    };
    // Answers without touching the store, so "ok" means that the process is serving requests, not
    // that the database can be reached.
    server.Get("/api/health", [](const Request&, Response& res) {
        reply_json(res, 200, {{"status", "ok"}});
    });
    server.Post("/api/app-auth/register", route(&Impl::register_account));
    server.Post("/api/app-auth/lookup", route(&Impl::lookup));
    server.Post("/api/app-auth/verify-email", route(&Impl::verify_email));
    // Written out rather than passed through route() because send_code() takes the purpose as a
    // third argument; forgot-password below does the same with the other purpose.
    server.Post("/api/app-auth/resend-verification", [impl = impl_](const Request& req, Response& res) {
        impl->send_code(req, res, CodePurpose::VerifyEmail);
    });
    server.Post("/api/app-auth/login", route(&Impl::login));
    server.Post("/api/app-auth/mail-session", route(&Impl::mail_session_route));
    server.Post("/api/app-auth/login-sso", route(&Impl::login_sso));
    server.Post("/api/client-sync/access", route(&Impl::client_access));
    server.Get("/api/app-auth/me", route(&Impl::me));
    server.Post("/api/app-auth/logout", route(&Impl::logout));
    server.Post("/api/app-auth/forgot-password", [impl = impl_](const Request& req, Response& res) {
        impl->send_code(req, res, CodePurpose::ResetPassword);
    });
    server.Post("/api/app-auth/reset-password", route(&Impl::reset_password));
    server.Post("/api/app-auth/me/change-associated-email", route(&Impl::change_email));
    server.Post("/api/app-auth/me/change-password", route(&Impl::change_password));
    server.Post("/api/app-auth/me/complete-onboarding", route(&Impl::complete_onboarding));
    server.Post("/api/app-auth/me/calendar-settings", route(&Impl::calendar_settings));
    server.Post("/api/client-sync/profile", route(&Impl::client_profile));
    server.Get("/api/client-sync/support/features", route(&Impl::list_features));
    server.Post("/api/client-sync/support/features", route(&Impl::add_feature));
    // The group captures the feature id for vote_feature(). Ids with other characters, or longer
    // than 64, do not match the route and never reach the store.
    server.Post(R"(/api/client-sync/support/features/([A-Za-z0-9_-]{1,64})/vote)",
                route(&Impl::vote_feature));
}

} // namespace account_service
