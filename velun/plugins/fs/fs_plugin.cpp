/*
 * Carries out file commands for pages: whole-file reads and writes, listings, new folders,
 * existence checks, and files kept open under a numeric id. Paths are resolved against the call's
 * scopes before the file system is used; a write by id needs no path, since its file passed that
 * step when opened. Whole-file work and listings run on detached threads that answer through the
 * responder, while the other commands are answered before the handler returns. Opening and writing
 * by id share the descriptor table and its mutex.
 */
#include "fs_plugin.hpp"

#include "base64.hpp"
#include "file_io.hpp"
#include "fs_scope.hpp"

#include "velun/core/args.hpp"
#include "velun/core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velun::files {

namespace {

using json = nlohmann::json;
using Failure = std::unexpected<std::string>;

std::string os_failure(const std::string& path, int err) {
    return path + ": " + os_error_text(err);
}

// Missing or null options become an empty object, so the lookups that follow simply find nothing
// and use their defaults.
std::expected<json, std::string> options_of(std::string_view command, const json& args) {
    auto it = args.find("options");
    if (it == args.end() || it->is_null())
        return json::object();
    if (!it->is_object())
        return Failure(invalid_args_text(command, "options", json_type_mismatch(*it, "a map")));
    return *it;
}

// A null value counts as missing. The error names both "options" and the key, since the key sits
// one level down.
std::expected<bool, std::string> flag(std::string_view command, const json& options,
                                      const char* key, bool fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        return Failure(invalid_args_text(
            command, "options", std::string(key) + ": " + json_type_mismatch(*it, "a boolean")));
    return it->get<bool>();
}

std::expected<std::optional<mode_t>, std::string> mode_of(std::string_view command,
                                                          const json& options) {
    auto it = options.find("mode");
    if (it == options.end() || it->is_null())
        return std::optional<mode_t>();
    // JSON has no octal numbers, so 0o644 arrives as 420; the upper bound is 4095. The range is
    // checked before the value is narrowed to mode_t.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 07777)
        return Failure(
            invalid_args_text(command, "options",
                              "mode: " + json_type_mismatch(*it, "a file mode from 0 to 0o7777")));
    return std::optional<mode_t>(static_cast<mode_t>(it->get<std::uint64_t>()));
}

// Gives the decoded bytes. A missing key and malformed base64 both end here, before any file is
// opened.
std::expected<std::string, std::string> data_of(std::string_view command, const json& args) {
    auto text = required_text(command, args, "data");
    if (!text)
        return Failure(text.error());
    auto bytes = base64_decode(*text);
    if (!bytes)
        return Failure(invalid_args_text(command, "data", bytes.error()));
    return bytes;
}

// Callers must use the path returned here and not the raw argument, because this is the one
// resolved against the scopes.
std::expected<std::string, std::string> checked_path(const AppHandle& app, std::string_view command,
                                                     const Invocation& call) {
    auto path = required_text(command, call.args, "path");
    if (!path)
        return path;
    return resolve_in_scope(app.path(), call.scopes, *path);
}

// Slow file work runs off the main thread; it holds copies only, never the plugin.
template <class Work> InvokeResult off_main_thread(const Responder& responder, Work work) {
    // The responder and the work are moved or copied into the thread, which nobody joins, so
    // nothing here may refer to the caller's variables.
    std::thread([responder, work = std::move(work)]() mutable {
        Answer answer;
        // An exception that left the thread's function would end the whole process; here it
        // becomes an ordinary error answer.
        try {
            answer = work();
        } catch (const std::exception& e) {
            answer = Failure(std::string(e.what()));
        }
        responder.respond(std::move(answer));
    }).detach();
    return Deferred{};
}

// Appending writes to the file in place; otherwise a regular file is replaced as a whole. In both
// cases create_new fails if the file exists, and without create or create_new a missing file is an
// error.
Answer write_whole_file(const std::string& path, const std::string& bytes, bool append, bool create,
                        bool create_new, std::optional<mode_t> mode) {
    // Used only when the file is new: a umask of 022 gives 0644. The mask is taken off here
    // because the atomic writer sets its mode exactly.
    mode_t fresh = mode.value_or(0666 & ~current_umask());
    if (append) {
        int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
        // O_EXCL makes the existence check and the creation one step, so another process cannot
        // slip in between.
        if (create_new)
            flags |= O_CREAT | O_EXCL;
        else if (create)
            flags |= O_CREAT;
        int fd = ::open(path.c_str(), flags, fresh);
        if (fd < 0)
            return Failure(os_failure(path, errno));
        bool ok = write_all(fd, bytes);
        // Kept before close can change it. A close error is reported only when the write itself
        // succeeded; otherwise the first error wins.
        int err = errno;
        if (::close(fd) != 0 && ok)
            return Failure(os_failure(path, errno));
        if (!ok)
            return Failure(os_failure(path, err));
        return nullptr;
    }
    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Only ENOENT means the file is absent. Other errors, such as a folder that may not be
    // searched, are reported as they are.
    if (!exists && errno != ENOENT)
        return Failure(os_failure(path, errno));
    if (exists && create_new)
        return Failure(os_failure(path, EEXIST));
    if (!exists && !create && !create_new)
        return Failure(os_failure(path, ENOENT));
    if (exists && S_ISDIR(st.st_mode))
        return Failure(os_failure(path, EISDIR));
    // The rename needs write permission on the folder, not on the file, so without this test a
    // read-only file would be replaced.
    if (exists && ::access(path.c_str(), W_OK) != 0)
        return Failure(os_failure(path, errno));
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or pipe cannot be replaced; it is written in place.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return Failure(os_failure(path, errno));
        bool ok = write_all(fd, bytes);
        int err = errno;
        ::close(fd);
        if (!ok)
            return Failure(os_failure(path, err));
        return nullptr;
    }
    // An existing file keeps its own permission bits, and a mode given by the caller then has no
    // effect.
    auto written = write_atomically(path, bytes, exists ? (st.st_mode & 07777) : fresh);
    if (!written)
        return Failure(written.error());
    return nullptr;
}

Answer list_dir(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return Failure(os_failure(path, errno));
    std::vector<json> entries;
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        unsigned char type = e->d_type;
        // Some file systems do not give the type with the entry. lstat is used so that a link is
        // reported as a link, not as what it points to. If it fails too, all three flags are
        // false.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            // Avoids a double slash in the root folder: "/etc", not "//etc".
            std::string full = (path == "/" ? "" : path) + "/" + name;
            if (::lstat(full.c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        // File names are arbitrary bytes on Linux, while JSON text must be UTF-8, so broken
        // sequences are replaced.
        entries.push_back({{"name", utf8_lossy(name)},
                           {"isDirectory", type == DT_DIR},
                           {"isFile", type == DT_REG},
                           {"isSymlink", type == DT_LNK}});
    }
    ::closedir(dir);
    // readdir promises no order. The comparison goes by bytes, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
        return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
    return json(std::move(entries));
}

Answer make_dir(const std::string& path, bool recursive, mode_t mode) {
    if (!recursive) {
        if (::mkdir(path.c_str(), mode) != 0)
            return Failure(os_failure(path, errno));
        return nullptr;
    }
    // Creates each ancestor in turn: "/a/b/c" tries "/a", "/a/b" and then the whole path, when
    // find returns npos and the loop ends. Searching from at + 1 steps over the leading slash, so
    // an empty path is not tried.
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), mode) == 0)
            continue;
        struct stat st {};
        // A folder that is already there is fine, also through a link, since stat follows it.
        // Anything else of that name is reported as ENOTDIR. Folders made before a failure remain.
        if (errno == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return Failure(os_failure(part, errno == EEXIST ? ENOTDIR : errno));
    }
    return nullptr;
}

} // namespace

// Closes the descriptors still in the table. It takes no lock, so no other call may be running on
// the plugin by now.
FsPlugin::~FsPlugin() {
    for (auto& [rid, fd] : open_)
        ::close(fd);
}

InvokeResult FsPlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    if (command == "open")
        return open(app, call);
    if (command == "write")
        return write(call);

    // Names are checked before arguments, so an unknown command yields NotHandled rather than a
    // complaint about its path.
    bool known = command == "read_file" || command == "read_text_file" || command == "write_file" ||
                 command == "read_dir" || command == "exists" || command == "mkdir";
    if (!known)
        return NotHandled{};
    auto path = checked_path(app, command, call);
    if (!path)
        return Answer(Failure(path.error()));
    auto options = options_of(command, call.args);
    if (!options)
        return Answer(Failure(options.error()));

    if (command == "read_file" || command == "read_text_file") {
        bool text = command == "read_text_file";
        // The limit is copied into the closure because the thread must not reach back into the
        // plugin. Text has broken UTF-8 replaced; the other form keeps every byte as base64. A
        // link in the last place is refused.
        return off_main_thread(
            call.responder, [path = *path, text, limit = read_limit_]() -> Answer {
                auto bytes = read_whole_file(path, limit, true);
                if (!bytes)
                    return Failure(bytes.error());
                return text ? json(utf8_lossy(*bytes)) : json(base64_encode(*bytes));
            });
    }
    if (command == "write_file") {
        auto data = data_of(command, call.args);
        if (!data)
            return Answer(Failure(data.error()));
        auto append = flag(command, *options, "append", false);
        auto create = flag(command, *options, "create", true);
        auto create_new = flag(command, *options, "createNew", false);
        auto mode = mode_of(command, *options);
        // All the flags are read first, and the first bad one in this order is reported. Nothing
        // is dereferenced until every check has passed.
        for (const auto* e : {&append, &create, &create_new})
            if (!*e)
                return Answer(Failure(e->error()));
        if (!mode)
            return Answer(Failure(mode.error()));
        return off_main_thread(call.responder, [path = *path, data = std::move(*data),
                                                append = *append, create = *create,
                                                create_new = *create_new, mode = *mode] {
            return write_whole_file(path, data, append, create, create_new, mode);
        });
    }
    if (command == "read_dir")
        return off_main_thread(call.responder, [path = *path] { return list_dir(path); });
    if (command == "exists") {
        // True only when stat succeeds, so a folder that may not be searched also gives false, not
        // an error.
        struct stat st {};
        return Answer(json(::stat(path->c_str(), &st) == 0));
    }
    auto recursive = flag(command, *options, "recursive", false);
    if (!recursive)
        return Answer(Failure(recursive.error()));
    auto mode = mode_of(command, *options);
    if (!mode)
        return Answer(Failure(mode.error()));
    // mkdir applies the umask itself, so the default 0777 becomes 0755 under 022. This runs on the
    // calling thread.
    return Answer(make_dir(*path, *recursive, mode->value_or(0777)));
}

Answer FsPlugin::open(const AppHandle& app, Invocation& call) {
    constexpr std::string_view command = "open";
    auto path = checked_path(app, command, call);
    if (!path)
        return Failure(path.error());
    auto options = options_of(command, call.args);
    if (!options)
        return Failure(options.error());
    // Without an options map the file is opened for reading. Once a map is given, reading must be
    // asked for: {"write": true} alone opens for writing only.
    bool given = call.args.contains("options") && call.args["options"].is_object();
    bool flags[6];
    // The order must match the names unpacked from the array below, and read must stay first
    // because its default depends on the index 0.
    const char* names[6] = {"read", "write", "append", "truncate", "create", "createNew"};
    for (int i = 0; i < 6; ++i) {
        auto f = flag(command, *options, names[i], i == 0 && !given);
        if (!f)
            return Failure(f.error());
        flags[i] = *f;
    }
    auto [read, write, append, truncate, create, create_new] = flags;
    auto mode = mode_of(command, *options);
    if (!mode)
        return Failure(mode.error());
    auto bad = [&](const char* why) { return Failure(invalid_args_text(command, "options", why)); };
    if (!read && !write && !append)
        return bad("at least one of read, write or append must be true");
    // Append implies writing at the end, so truncate is accepted only with a plain write.
    if (truncate && (!write || append))
        return bad("truncate needs write without append");
    if ((create || create_new) && !write && !append)
        return bad("create and createNew need write or append");

    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    int oflags = O_CLOEXEC | O_NOFOLLOW;
    // Append without write still needs a writable descriptor: append alone gives O_WRONLY, read
    // with append gives O_RDWR.
    oflags |= read && (write || append) ? O_RDWR : read ? O_RDONLY : O_WRONLY;
    if (append)
        oflags |= O_APPEND;
    if (truncate)
        oflags |= O_TRUNC;
    if (create_new)
        oflags |= O_CREAT | O_EXCL;
    else if (create)
        oflags |= O_CREAT;

    // Held from the count to the insertion, so two calls cannot both take the last free place.
    // Writes by id wait meanwhile.
    std::lock_guard guard(mutex_);
    if (open_.size() >= max_open_files)
        return Failure("too many open files: at most " + std::to_string(max_open_files) +
                       " may be open at once");
    int fd = ::open(path->c_str(), oflags, mode->value_or(0666 & ~current_umask()));
    if (fd < 0)
        return Failure(os_failure(*path, errno));
    // The page gets this running number and never the descriptor itself, whose value the system
    // reuses.
    std::uint32_t rid = next_rid_++;
    open_[rid] = fd;
    return json(rid);
}

Answer FsPlugin::write(Invocation& call) {
    constexpr std::string_view command = "write";
    auto rid = call.args.find("rid");
    // The range is checked at 64 bits before narrowing; otherwise 4294967297 would wrap to 1 and
    // reach another file.
    if (rid == call.args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > UINT32_MAX)
        return Failure(invalid_args_text(command, "rid",
                                         rid == call.args.end()
                                             ? "command write missing required key rid"
                                             : json_type_mismatch(*rid, "a resource id")));
    // Decoded before the lock is taken, so other calls do not wait for it.
    auto data = data_of(command, call.args);
    if (!data)
        return Failure(data.error());
    // Held during the write too, so the chunks of two calls do not mix and the descriptor stays in
    // the table.
    std::lock_guard guard(mutex_);
    auto it = open_.find(rid->get<std::uint32_t>());
    if (it == open_.end())
        return Failure("no open file has the resource id " + rid->dump());
    // A failure can come after part of the data has been written, and that part stays in the file.
    if (!write_all(it->second, *data))
        return Failure("write to the file " + rid->dump() + " failed: " + os_error_text(errno));
    // Counts decoded bytes, not base64 characters: "TWFu" answers 3.
    return json(data->size());
}

} // namespace velun::files
