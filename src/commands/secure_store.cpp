/*
 * Stores JSON documents sealed, one file per namespace, and reads them back whether sealed or
 * plain. The read, write and delete commands first validate the namespace, and the trimmed name
 * from that check builds the path. A write checks the JSON, prepares the folder, gets a key and
 * seals, then sets an unreadable old document aside and replaces the file; a failure before the
 * setting aside leaves the stored document untouched. Reads of "session" come from a shared cache
 * when it is loaded.
 */
#include "secure_store.hpp"

#include "commands/json_check.hpp"
#include "commands/private_files.hpp"
#include "commands/protection.hpp"
#include "logging/log.hpp"
#include "main/console.hpp"
#include "main/shared_state.hpp"
#include "velun/core/keep_aside.hpp"
#include "velun/core/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvella {

namespace fs = std::filesystem;

namespace {

bool namespace_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Lossy decoding replaces bad sequences and leaves valid text alone, so any difference means the
// bytes are not UTF-8.
bool valid_utf8(std::string_view bytes) {
    return velun::utf8_lossy(bytes) == bytes;
}

std::string failure(std::string_view what, const fs::path& path, std::string_view why) {
    return std::string(what) + path.string() + ": " + std::string(why);
}

// The cached "session" when the cache is registered, sound and loaded.
std::optional<std::optional<std::string>> cached_session(const velun::AppHandle& app) {
    // The two optional layers mean different things: an empty outer one says the cache cannot
    // answer and the file must be read, an empty inner one says the cache knows there is no
    // session.
    auto cache = app.state<SessionStoreCache>();
    if (!cache || cache->poisoned())
        return std::nullopt;
    return cache->with([](SessionStoreCache& c) -> std::optional<std::optional<std::string>> {
        if (std::holds_alternative<SessionNotLoaded>(c.value))
            return std::nullopt;
        if (auto* text = std::get_if<std::string>(&c.value))
            return std::optional<std::string>(*text);
        return std::optional<std::string>();
    });
}

// Handed to writing_key as its `sealed_waiting` question, so doubt is answered with true. A folder
// that does not exist yet yields no entries and so false.
bool holds_sealed_document(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".json")
            continue;
        auto content = files::read_whole(entry.path());
        // A document that cannot be read may be sealed: count it.
        if (!content || looks_sealed(*content))
            return true;
    }
    return false;
}

// A document that was read but holds no JSON text (damaged, or sealed with a key that is gone),
// or one whose key may be where it cannot be fetched now.
bool unreadable_document(const velun::AppHandle& app, std::string_view ns) {
    // Decides whether a write must keep the old file. An absent document gives false, since there
    // is nothing to keep; a readable one gives true only when its text fails the JSON check.
    auto now = read_secure_store_document(app, ns);
    if (!now)
        return now.error().damaged || now.error().key_unavailable;
    return *now && !check_json_document(**now);
}

} // namespace

// Neither '.' nor '/' passes, so the result stays a single file name inside the store folder. For
// example " session " becomes "session", and 33 two-byte letters make 66 bytes and get the length
// text, while 20 of them get the character text.
std::expected<std::string, std::string> validate_secure_store_namespace(std::string_view ns) {
    std::string trimmed = velun::trim_unicode(ns);
    // Bytes, not characters: a long run of multi-byte letters gets the length text.
    if (trimmed.empty() || trimmed.size() > 64)
        return std::unexpected(std::string(namespace_length_text));
    for (unsigned char c : trimmed)
        if (!namespace_char(c))
            return std::unexpected(std::string(namespace_chars_text));
    return trimmed;
}

std::expected<fs::path, std::string> secure_store_path(const velun::AppHandle& app,
                                                       std::string_view ns) {
    auto config = app.path().config_dir();
    if (!config)
        return std::unexpected("Could not resolve app config directory: " + config.error());
    return *config / "secure-store" / (std::string(ns) + ".json");
}

std::expected<std::optional<std::string>, SecureStoreReadError>
read_secure_store_document(const velun::AppHandle& app, std::string_view ns) {
    auto path = secure_store_path(app, ns);
    if (!path)
        return std::unexpected(SecureStoreReadError{path.error()});
    struct stat st;
    // A path that is not a regular file, such as a folder, counts as no document, not as an error.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::optional<std::string>();
    auto content = files::read_whole(*path);
    if (!content)
        return std::unexpected(SecureStoreReadError{failure(
            "Could not read secure-store file ", *path, velun::os_error_text(content.error()))});
    std::string text;
    // Only sealed-looking files ask for keys, so plain files never wait on the Secret Service.
    if (looks_sealed(*content)) {
        auto keys = reading_keys(secure_store_keys(app));
        if (auto plain = unseal(*content, keys.keys)) {
            text = std::move(*plain);
        } else if (keys.missing) {
            // The key may be where it could not be fetched: the document stays as it is
            // and the caller learns why it cannot be read now.
            return std::unexpected(SecureStoreReadError{
                failure("Could not read secure-store file ", *path,
                        "its key could not be fetched: " + *keys.missing),
                true});
        } else {
            // Every key source answered and none of the keys fits, so the raw bytes go on as text.
            // They then fail the UTF-8 check below or, failing that, the JSON check in
            // unreadable_document, so a later write still sets the file aside.
            text = std::move(*content);
        }
    } else {
        text = std::move(*content);
    }
    // Checked after unsealing, so sealed and plain documents obey the same rule. The `damaged`
    // flag lets a write tell this case from other read errors.
    if (!valid_utf8(text))
        return std::unexpected(SecureStoreReadError{
            failure("Could not read secure-store file ", *path, "stream did not contain valid UTF-8"),
            false, true});
    return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<std::string>, std::string>
read_secure_store_file(const velun::AppHandle& app, std::string_view ns) {
    auto read = read_secure_store_document(app, ns);
    if (!read)
        return std::unexpected(std::move(read.error().text));
    return std::move(*read);
}

std::expected<std::optional<std::string>, std::string>
read_secure_store(const velun::AppHandle& app, std::string_view ns) {
    auto valid = validate_secure_store_namespace(ns);
    if (!valid)
        return std::unexpected(valid.error());
    if (*valid == "session") {
        // An answer of "no session" also returns here, without a look at the file.
        if (auto cached = cached_session(app))
            return *cached;
    }
    return read_secure_store_file(app, *valid);
}

std::expected<void, std::string> write_secure_store(const velun::AppHandle& app,
                                                    std::string_view ns, std::string_view json) {
    auto valid = validate_secure_store_namespace(ns);
    if (!valid)
        return std::unexpected(valid.error());
    // The JSON check runs before the folder or a key is touched, so a refused payload leaves no
    // trace on disk.
    if (auto checked = check_json_document(json); !checked)
        return std::unexpected("Secure-store payload must be valid JSON: " + checked.error());
    auto path = secure_store_path(app, *valid);
    if (!path)
        return std::unexpected(path.error());
    fs::path dir = path->parent_path();
    if (auto made = files::make_private_dirs(dir); !made)
        return std::unexpected(failure("Could not create secure-store directory ", dir,
                                       velun::os_error_text(made.error())));
    ::chmod(dir.c_str(), 0700);
    // Called once the folder exists, since a key may be created here and the first callback looks
    // through that folder for sealed documents. Without a key the write is refused; the text is
    // never stored plain.
    auto key = writing_key(
        secure_store_keys(app), [&dir] { return holds_sealed_document(dir); },
        [&app](const std::string& what) {
            std::string line = "lifecycle secure store: " + what;
            console_err("[velun] " + line);
            append_log_line(app, sidecar_log_file, line);
        });
    if (!key)
        return std::unexpected(failure("Could not write secure-store file ", *path, key.error()));
    // Sealing needs only the key and the text, so it is done before the old file is moved or
    // replaced.
    std::string sealed = seal(json, *key);
    // What cannot be read now is not lost by the write: it is kept beside, as it was.
    if (unreadable_document(app, *valid))
        if (auto kept = velun::keep_aside(*path); !kept)
            return std::unexpected(failure("Could not write secure-store file ", *path, kept.error()));
    // The swap is atomic, so a reader finds either the old document or the whole new one.
    if (auto written = files::replace_atomically(*path, sealed); !written)
        return std::unexpected(failure("Could not write secure-store file ", *path,
                                       velun::os_error_text(written.error())));
    return {};
}

std::expected<void, std::string> delete_secure_store(const velun::AppHandle& app,
                                                     std::string_view ns) {
    auto valid = validate_secure_store_namespace(ns);
    if (!valid)
        return std::unexpected(valid.error());
    auto path = secure_store_path(app, *valid);
    if (!path)
        return std::unexpected(path.error());
    struct stat st;
    // Deleting a document that is not there succeeds, so the command can be repeated.
    if (::stat(path->c_str(), &st) != 0)
        return {};
    if (::unlink(path->c_str()) != 0)
        return std::unexpected(
            failure("Could not delete secure-store file ", *path, velun::os_error_text(errno)));
    return {};
}

} // namespace corvella
