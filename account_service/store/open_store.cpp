// Picks the store a CORVELLA_ACCOUNT_DATABASE value names.
#include "account_service/store/account_store.hpp"

namespace account_service {

std::expected<std::unique_ptr<AccountStore>, std::string> open_account_store(
    const std::string& database) {
    if (database.starts_with("sqlite:")) {
        // Cuts off the seven characters of the prefix: "sqlite:/data/a.db" gives "/data/a.db", a
        // bare "sqlite:" an empty path.
        const std::string path = database.substr(7);
        // To SQLite an empty name means a temporary database, gone once its connection closes.
        if (path.empty())
            return std::unexpected(std::string("CORVELLA_ACCOUNT_DATABASE names no SQLite file."));
        return open_sqlite_store(path);
    }
    if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
#ifdef CORVELLA_ACCOUNT_HAVE_POSTGRES
        // The prefix stays on, since libpq parses the whole URI. The #ifdef keeps builds without
        // libpq from referring to an undefined function.
        return open_postgres_store(database);
#else
        return std::unexpected(std::string("This build of the account service has no PostgreSQL "
                                           "storage."));
#endif
    }
    return std::unexpected(std::string("CORVELLA_ACCOUNT_DATABASE must begin with \"sqlite:\", "
                                       "\"postgresql://\" or \"postgres://\"."));
}

} // namespace account_service
