/*
 * Picks at build time, through one macro, between a factory for IMAP services and one that returns
 * null.
 */
#include "sidecar/engine_factory.hpp"

#ifdef CORVELLA_HAVE_MAIL_ENGINE
#include "sidecar/mail/imap_service.hpp"
#endif

namespace sidecar {

mail::MailServiceFactory make_engine_factory([[maybe_unused]] const std::filesystem::path& data_dir) {
#ifdef CORVELLA_HAVE_MAIL_ENGINE
    // Captured by value, so the factory may outlive data_dir.
    return [cache = data_dir / "mail-cache.sqlite3"](const mail::AccountConfig& account) {
        return mail::make_imap_service(account, cache);
    };
#else
    return [](const mail::AccountConfig&) -> std::unique_ptr<mail::MailService> { return nullptr; };
#endif
}

} // namespace sidecar
