// The mail service of an XOAUTH2 account: the engine signs in with an access token, and this
// keeps that token current.
#include "sidecar/auth/oauth.hpp"

#include <future>
#include <memory>
#include <utility>

namespace sidecar::auth {
namespace {

using mail::MailError;
using mail::MailResult;
using mail::MailService;

// Wraps an inner mail engine signed in with an access token. Each operation goes through call(),
// which takes an engine from current(), runs the operation on it and, on BadCredentials, renews
// and runs it a second time. An engine is replaced, not changed, when a new token comes, so calls
// already running keep the old one alive through their shared_ptr.
class OAuthMailService final : public MailService {
  public:
    // The account's password field arrives holding the refresh token. It is moved out, and make()
    // later puts an access token in its place in a copy. With no usable first token, inner_ stays
    // null and the first call renews.
    explicit OAuthMailService(OAuthMailParts parts) : parts_(std::move(parts)) {
        refresh_token_ = std::exchange(parts_.account.password, std::string());
        if (parts_.first && !parts_.first->access_token.empty()) {
            if (auto made = make(parts_.first->access_token)) {
                inner_ = std::move(made);
                renew_at_ = renew_time(parts_.first->expires_in);
                ++generation_;
            }
        }
        parts_.first.reset();
    }

    MailResult<void> verify() override {
        return call([](MailService& s) { return s.verify(); });
    }
    MailResult<std::vector<mail::FolderInfo>> folders() override {
        return call([](MailService& s) { return s.folders(); });
    }
    MailResult<mail::MessagePage> list(const mail::ListRequest& r) override {
        return call([&](MailService& s) { return s.list(r); });
    }
    MailResult<nlohmann::json> message(const std::string& id,
                                       const std::optional<std::string>& folder) override {
        return call([&](MailService& s) { return s.message(id, folder); });
    }
    MailResult<void> act(const std::string& id, mail::MessageAction a,
                         const std::optional<std::string>& folder) override {
        return call([&](MailService& s) { return s.act(id, a, folder); });
    }
    MailResult<void> remove(const std::string& id,
                            const std::optional<std::string>& folder) override {
        return call([&](MailService& s) { return s.remove(id, folder); });
    }
    MailResult<std::string> attachment(const std::string& message_id,
                                       const std::string& attachment_id, std::optional<int> index,
                                       const std::optional<std::string>& folder) override {
        return call(
            [&](MailService& s) { return s.attachment(message_id, attachment_id, index, folder); });
    }
    // A refused sign-in to the outgoing server happens before anything is sent, so one retry
    // cannot send twice.
    MailResult<void> send(const mail::OutgoingMessage& m) override {
        return call([&](MailService& s) { return s.send(m); });
    }
    MailResult<void> file_in_sent(const std::string& mime, const std::string& id) override {
        return call([&](MailService& s) { return s.file_in_sent(mime, id); });
    }
    MailResult<std::string> save_draft(const mail::OutgoingMessage& m) override {
        return call([&](MailService& s) { return s.save_draft(m); });
    }
    MailResult<nlohmann::json> profile() override {
        return call([](MailService& s) { return s.profile(); });
    }

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The engine and its generation are read together under the lock, so that a refusal can later
    // be pinned on the right token.
    struct Current {
        std::shared_ptr<MailService> service;
        std::uint64_t generation = 0;
    };

    TimePoint now() const {
        return parts_.clock ? parts_.clock() : std::chrono::steady_clock::now();
    }

    // Renewed a minute early, or halfway for a token that lives less than two minutes.
    TimePoint renew_time(std::chrono::seconds lifetime) const {
        // A token of 3600 seconds is due after 3540, one of 90 seconds after 45. A lifetime of
        // zero is due at once but still serves the call that renewed it, as current() does not
        // look at the time again after a renewal.
        return now() + lifetime -
               std::min<std::chrono::seconds>(std::chrono::seconds(60), lifetime / 2);
    }

    std::shared_ptr<MailService> make(const std::string& access_token) {
        if (!parts_.inner)
            return nullptr;
        mail::AccountConfig c = parts_.account;
        c.password = access_token;
        return std::shared_ptr<MailService>(parts_.inner(c));
    }

    // The engine to use; renewed when its token is due, or when `refused` names the one the
    // server just turned away. One renewal at a time; callers meanwhile wait for its outcome.
    MailResult<Current> current(std::optional<std::uint64_t> refused) {
        std::shared_future<MailResult<void>> outcome;
        std::promise<MailResult<void>> mine;
        bool renewing_here = false;
        std::string refresh_token;
        {
            std::lock_guard lock(mu_);
            // If two calls are refused under generation 4, the first renews and moves generation_
            // to 5. The second then finds that 4 is no longer current and takes the new engine
            // without another refresh.
            const bool due = !inner_ || now() >= renew_at_ || (refused && *refused == generation_);
            if (!due)
                return Current{inner_, generation_};
            // A valid renewal_ means another thread is already renewing, so this caller just
            // copies the future. The refresh token is copied here because renew() reads it without
            // the lock.
            if (!renewal_.valid()) {
                renewal_ = mine.get_future().share();
                renewing_here = true;
                refresh_token = refresh_token_;
            }
            outcome = renewal_;
        }
        // Runs on this thread with mu_ released, because renew() locks mu_ itself and a std::mutex
        // cannot be locked twice by one thread.
        if (renewing_here)
            renew(std::move(refresh_token), mine);
        if (auto r = outcome.get(); !r)
            return std::unexpected(r.error());
        std::lock_guard lock(mu_);
        return Current{inner_, generation_};
    }

    // Gets the grant and builds the engine without the lock, swaps them in under it, then passes
    // on the tokens and wakes the waiters. After a failure the old engine, its due time and its
    // generation stay as they were.
    void renew(std::string refresh_token, std::promise<MailResult<void>>& done) {
        MailResult<void> result;
        std::shared_ptr<MailService> made;
        std::optional<Grant> grant;
        if (!parts_.refresh) {
            result = std::unexpected(MailError{MailError::Kind::BadCredentials,
                                               "This sign-in cannot be renewed. Sign in again."});
        } else if (auto g = parts_.refresh(refresh_token); !g) {
            result = std::unexpected(MailError{g.error().refused ? MailError::Kind::BadCredentials
                                                                 : MailError::Kind::Unreachable,
                                               g.error().detail});
        } else {
            grant = std::move(*g);
            made = make(grant->access_token);
            if (!made)
                result = std::unexpected(
                    MailError{MailError::Kind::Unreachable,
                              "The mail engine is not available in this build of Corvella."});
        }
        std::shared_ptr<MailService> replaced; // let go of outside the lock
        std::string kept, id_token;
        if (grant)
            id_token = std::move(grant->id_token);
        {
            std::lock_guard lock(mu_);
            if (made) {
                // Copied rather than moved, because made is tested again after the lock is
                // released.
                replaced = std::exchange(inner_, made);
                renew_at_ = renew_time(grant->expires_in);
                ++generation_;
                // An empty or unchanged refresh token leaves the stored one in place and kept
                // empty, so the callback is not run.
                if (!grant->refresh_token.empty() && grant->refresh_token != refresh_token_)
                    kept = refresh_token_ = grant->refresh_token;
            }
            // Cleared before the promise is set. Waiters hold their own copies of the future, and
            // a caller arriving now judges by the new engine or, after a failure, starts a renewal
            // of its own.
            renewal_ = {};
        }
        if (!kept.empty() && parts_.keep_refresh_token)
            parts_.keep_refresh_token(kept);
        if (made && !id_token.empty() && parts_.keep_id_token)
            parts_.keep_id_token(id_token);
        // Set last, so waiters go on only after the keep callbacks have returned.
        done.set_value(result);
    }

    // f may run twice, so it must leave what it captures intact.
    template <class F> auto call(F f) -> decltype(f(std::declval<MailService&>())) {
        auto c = current(std::nullopt);
        if (!c)
            return std::unexpected(c.error());
        auto r = f(*c->service);
        if (r || r.error().kind != MailError::Kind::BadCredentials)
            return r;
        // The server may have revoked the token early: renew once and try again.
        auto again = current(c->generation);
        if (!again)
            return std::unexpected(again.error());
        // This answer is final, even if it is BadCredentials again, so a refused account cannot
        // loop.
        return f(*again->service);
    }

    // Only read once the constructor is done, so it is used without the lock.
    OAuthMailParts parts_;
    std::mutex mu_; // guards what follows
    std::shared_ptr<MailService> inner_;
    TimePoint renew_at_{};
    // Goes up by one with each new engine; 0 means there has been none yet.
    std::uint64_t generation_ = 0;
    std::string refresh_token_;
    std::shared_future<MailResult<void>> renewal_;
};

} // namespace

std::unique_ptr<mail::MailService> make_oauth_mail_service(OAuthMailParts parts) {
    return std::make_unique<OAuthMailService>(std::move(parts));
}

} // namespace sidecar::auth
