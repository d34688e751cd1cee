/*
 * Keeps named JSON objects in memory and saves each to a file in the data folder. The page loads a
 * store by name, gets a numeric id, and passes that id with the later commands, which read or
 * change the data under one mutex. Changes mark a store dirty and may set a deadline; a single
 * worker thread writes stores whose deadline has passed and serves explicit save requests,
 * answering them through their responder. On shutdown the worker finishes the queued requests and
 * then writes whatever is still dirty. Disk access happens outside the shared mutex, under a lock
 * of the store's own.
 */
#include "store_plugin.hpp"

#include "velun/core/args.hpp"
#include "velun/core/text.hpp"
#include "velun/plugins/fs/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velun::store {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// A store keeps its keys in the order they were first set, as a script object does.
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Failure = std::unexpected<std::string>;

constexpr auto default_debounce = std::chrono::milliseconds(100);
constexpr std::size_t file_limit = 256u << 20;

// Name, file, defaults and auto_save are set before the store is registered and stay fixed
// afterwards. Data, dirty, due and keep_original change under Impl::mutex. A set due implies
// dirty, but a dirty store may have no due: when auto-save is off, or after a failed write.
struct Store {
    std::string name;
    fs::path file;
    ojson defaults = ojson::object();
    ojson data = ojson::object();
    std::optional<std::chrono::milliseconds> auto_save;
    bool dirty = false;
    std::optional<Clock::time_point> due;
    // The file on disk did not parse: it is copied aside before it is replaced.
    bool keep_original = false;
    std::mutex io; // one write of this file at a time; taken before Impl::mutex
};

struct FileContent {
    ojson data = ojson::object();
    bool corrupt = false;
};

// A missing or empty file is a fresh store, not a corrupt one. Text that is not JSON, or JSON that
// is not an object such as [1,2], gives empty data with corrupt set, so loading goes on; only a
// failure to look up or read the file is an error.
std::expected<FileContent, std::string> read_store_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return FileContent{};
        return Failure(file.string() + ": " + os_error_text(errno));
    }
    auto bytes = read_whole_file(file, file_limit, false);
    if (!bytes)
        return Failure(bytes.error());
    if (bytes->empty())
        return FileContent{};
    auto parsed = ojson::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return FileContent{ojson::object(), true};
    return FileContent{std::move(parsed), false};
}

// Default keys come first and keep their place when overridden: defaults {a:1, b:2} with data
// {c:3, b:5} give {a:1, b:5, c:3}. The merge is shallow, so a nested object in data replaces the
// default one whole.
ojson with_defaults(const ojson& defaults, const ojson& data) {
    ojson out = defaults;
    for (const auto& [k, v] : data.items())
        out[k] = v;
    return out;
}

// Copies the unreadable file to the first free "<name>.corrupt[.N]"; never
// replaces an earlier copy.
std::expected<void, std::string> keep_copy(const fs::path& file) {
    // With no file left there is nothing to preserve, and the save may go ahead.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT)
        return {};
    auto bytes = read_whole_file(file, file_limit, false);
    if (!bytes)
        return Failure("cannot keep a copy of the unreadable store file: " + bytes.error());
    for (int i = 0; i < 1000; ++i) {
        fs::path copy = file;
        // For "a.json" the names tried are a.json.corrupt, a.json.corrupt.1 and so on up to
        // a.json.corrupt.999.
        copy += i == 0 ? ".corrupt" : ".corrupt." + std::to_string(i);
        // O_EXCL makes the test for a free name and the creation one step, so a file that appears
        // in between is not overwritten.
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return Failure(copy.string() + ": " + os_error_text(errno));
        // Synced to disk before success is reported, because the caller replaces the original
        // next.
        bool ok = write_all(fd, *bytes) && ::fsync(fd) == 0;
        // Saved now, since close and unlink may change errno.
        int err = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(copy.c_str());
            // The partial copy is already removed, which leaves its name free for a later attempt.
            return Failure(copy.string() + ": " + os_error_text(err));
        }
        return {};
    }
    return Failure("cannot keep a copy of the unreadable store file " + file.string() +
                   ": every .corrupt name is taken");
}

// Since the name is joined to the data folder, separators and ".." are refused anywhere in it, so
// even "a..b" fails. A zero byte would cut the path short once it is passed on as a C string.
std::expected<std::string, std::string> store_name(std::string_view command, const json& args) {
    auto name = required_text(command, args, "path");
    if (!name)
        return name;
    bool plain = !name->empty() && *name != "." &&
                 name->find_first_of("/\\") == std::string::npos &&
                 name->find("..") == std::string::npos && name->find('\0') == std::string::npos;
    if (!plain)
        return Failure("invalid store path " + json(*name).dump() +
                       ": the name must be a plain file name in the data folder");
    return name;
}

} // namespace

// The mutex guards both maps, the save queue, stop and the changing fields of the stores. The
// shared pointers let a command or the worker go on using a store after releasing the mutex.
struct StorePlugin::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::uint32_t, std::shared_ptr<Store>> by_rid;
    std::map<std::string, std::uint32_t, std::less<>> by_name;
    std::uint32_t next_rid = 1;
    std::deque<std::pair<std::shared_ptr<Store>, Responder>> saves;
    bool stop = false;
    std::thread worker;

    // Takes a snapshot of the data as text under the mutex, then writes it with only the store's
    // io lock held, so commands keep working during slow disk access. Must be called without the
    // mutex, which it locks itself.
    std::expected<void, std::string> save(Store& s) {
        std::lock_guard io(s.io);
        std::string text;
        bool keep;
        {
            std::lock_guard guard(mutex);
            // Invalid UTF-8 is replaced instead of making dump throw, which would end the worker
            // thread.
            text = s.data.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
            keep = s.keep_original;
            // Cleared before the write, not after: a change made while the file is being written
            // sets them again and is saved later, where clearing afterwards would lose it.
            s.dirty = false;
            s.due.reset();
        }
        auto done = [&](std::expected<void, std::string> r) {
            std::lock_guard guard(mutex);
            // Once a write succeeds the file holds valid data, so later saves need no copy. Dirty
            // is left alone here because a newer change may have set it.
            if (r)
                s.keep_original = false;
            else
                s.dirty = true; // the exit flush tries again
            return r;
        };
        std::error_code ec;
        fs::create_directories(s.file.parent_path(), ec);
        if (ec)
            return done(Failure(s.file.parent_path().string() + ": " + ec.message()));
        // If the copy fails the save stops here, and the unreadable original stays in place.
        if (keep)
            if (auto r = keep_copy(s.file); !r)
                return done(r);
        return done(write_atomically(s.file, text, 0600));
    }

    void report(const Store& s, const std::string& error) {
        std::fprintf(stderr, "Failed to save the store %s: %s\n", s.name.c_str(), error.c_str());
    }

    // Worker loop, holding the mutex except while it saves or waits. Each round serves one
    // explicit request first, then checks stop, then looks for the store with the earliest
    // deadline. State is read anew after each wake-up, so spurious or early ones do no harm.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!saves.empty()) {
                auto [s, responder] = std::move(saves.front());
                saves.pop_front();
                lock.unlock();
                auto r = save(*s);
                responder.respond(r ? Answer(nullptr) : Answer(Failure(r.error())));
                lock.lock();
                continue;
            }
            // Reached only with an empty queue, so requests queued before the stop still get their
            // answer.
            if (stop)
                break;
            std::shared_ptr<Store> next;
            for (auto& [rid, s] : by_rid)
                if (s->due && (!next || *s->due < *next->due))
                    next = s;
            if (next && *next->due <= Clock::now()) {
                lock.unlock();
                // Save has cleared due, so a failing store is not retried in a tight loop; it
                // waits for another change, a save command or a flush.
                if (auto r = save(*next); !r)
                    report(*next, r.error());
                lock.lock();
            } else if (next) {
                wake.wait_until(lock, *next->due);
            } else {
                wake.wait(lock);
            }
        }
        lock.unlock();
        flush();
    }

    // Collects the dirty stores under the mutex and saves them after releasing it, since save
    // locks it again. Stores with auto-save off are written too. It may overlap with the worker;
    // the io lock then puts the writes of one file in sequence.
    void flush() {
        std::vector<std::shared_ptr<Store>> pending;
        {
            std::lock_guard guard(mutex);
            for (auto& [rid, s] : by_rid)
                if (s->dirty)
                    pending.push_back(s);
        }
        for (auto& s : pending)
            if (auto r = save(*s); !r)
                report(*s, r.error());
    }

    // Called with the mutex held.
    void changed(Store& s) {
        s.dirty = true;
        if (s.auto_save) {
            // Each change moves the deadline, so a burst is written once: with 100 ms, changes at
            // 0, 60 and 120 ms lead to one save at about 220 ms.
            s.due = Clock::now() + *s.auto_save;
            // The worker may be waiting without a deadline and has to learn of this one.
            wake.notify_all();
        }
    }

    Answer load(const AppHandle& app, const json& args);
    Answer reload(Store& s);
};

Answer StorePlugin::Impl::load(const AppHandle& app, const json& args) {
    constexpr std::string_view command = "load";
    auto name = store_name(command, args);
    if (!name)
        return Failure(name.error());
    {
        // A name that is already loaded answers its existing id, and the options of the later call
        // are not looked at.
        std::lock_guard guard(mutex);
        if (auto it = by_name.find(*name); it != by_name.end())
            return json(it->second);
    }
    json options = json::object();
    if (auto it = args.find("options"); it != args.end() && !it->is_null()) {
        if (!it->is_object())
            return Failure(invalid_args_text(command, "options", json_type_mismatch(*it, "a map")));
        options = *it;
    }
    auto s = std::make_shared<Store>();
    s->name = *name;
    s->auto_save = default_debounce;
    bool create_new = false;
    if (auto it = options.find("defaults"); it != options.end() && !it->is_null()) {
        if (!it->is_object())
            return Failure(invalid_args_text(command, "options",
                                             "defaults: " + json_type_mismatch(*it, "a map")));
        s->defaults = ojson(*it);
    }
    if (auto it = options.find("autoSave"); it != options.end() && !it->is_null()) {
        // True means the default delay, false means no automatic save. A number is a delay in
        // milliseconds, and 0 makes the store due at once.
        if (it->is_boolean())
            s->auto_save = it->get<bool>() ? std::optional(default_debounce) : std::nullopt;
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            s->auto_save = std::chrono::milliseconds(it->get<std::uint64_t>());
        else
            return Failure(invalid_args_text(
                command, "options",
                "autoSave: " + json_type_mismatch(*it, "a boolean or a number of milliseconds")));
    }
    if (auto it = options.find("createNew"); it != options.end() && !it->is_null()) {
        if (!it->is_boolean())
            return Failure(invalid_args_text(command, "options",
                                             "createNew: " + json_type_mismatch(*it, "a boolean")));
        create_new = it->get<bool>();
    }
    auto dir = app.path().data_dir();
    if (!dir)
        return Failure(dir.error());
    s->file = *dir / *name;
    auto content = read_store_file(s->file);
    if (!content)
        return Failure(content.error());
    // With createNew the file's content is ignored but the file is still read, so an unreadable
    // one is noticed and copied aside before the first write. Nothing is marked dirty, so loading
    // alone writes no file.
    s->data = create_new ? s->defaults : with_defaults(s->defaults, content->data);
    s->keep_original = content->corrupt;

    // The file was read without the mutex, so another load of the same name may have registered
    // first. Its store wins and this one is dropped; two stores for one file would overwrite each
    // other.
    std::lock_guard guard(mutex);
    if (auto it = by_name.find(*name); it != by_name.end())
        return json(it->second);
    std::uint32_t rid = next_rid++;
    by_rid[rid] = s;
    by_name[*name] = rid;
    return json(rid);
}

// Replaces the data with the file's content over the defaults and drops unsaved changes with their
// deadline. Holding io keeps a save from running between the read and the swap. If the read fails,
// the data in memory stays as it was.
Answer StorePlugin::Impl::reload(Store& s) {
    std::lock_guard io(s.io);
    auto content = read_store_file(s.file);
    if (!content)
        return Failure(content.error());
    std::lock_guard guard(mutex);
    s.data = with_defaults(s.defaults, content->data);
    s.keep_original = content->corrupt;
    s.dirty = false;
    s.due.reset();
    return nullptr;
}

StorePlugin::StorePlugin() : impl_(std::make_shared<Impl>()) {
    // The thread uses a plain pointer to Impl, which stays valid because the destructor joins the
    // thread before impl_ is released.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

// Blocks until the worker has served the queue and written the dirty stores. Stop is set under the
// mutex so that the worker cannot miss it between its check and its wait.
StorePlugin::~StorePlugin() {
    {
        std::lock_guard guard(impl_->mutex);
        impl_->stop = true;
    }
    impl_->wake.notify_all();
    impl_->worker.join();
}

void StorePlugin::flush() {
    impl_->flush();
}

InvokeResult StorePlugin::handle(const AppHandle& app, std::string_view command, Invocation& call) {
    Impl& impl = *impl_;
    const json& args = call.args;
    if (command == "load")
        return impl.load(app, args);
    if (command == "get_store") {
        auto name = store_name(command, args);
        if (!name)
            return Answer(Failure(name.error()));
        std::lock_guard guard(impl.mutex);
        auto it = impl.by_name.find(*name);
        return Answer(it == impl.by_name.end() ? ojson(nullptr) : ojson(it->second));
    }

    static constexpr std::string_view with_rid[] = {"set",     "get",    "has",    "delete",
                                                    "clear",   "reset",  "keys",   "values",
                                                    "entries", "length", "reload", "save"};
    // Unknown commands are turned away before the arguments are checked, so they yield NotHandled
    // and not a complaint about rid.
    if (std::find(std::begin(with_rid), std::end(with_rid), command) == std::end(with_rid))
        return NotHandled{};
    auto rid = args.find("rid");
    if (rid == args.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > UINT32_MAX)
        return Answer(Failure(invalid_args_text(
            command, "rid",
            rid == args.end() ? "command " + std::string(command) + " missing required key rid"
                              : json_type_mismatch(*rid, "a resource id"))));
    std::shared_ptr<Store> s;
    {
        std::lock_guard guard(impl.mutex);
        if (auto it = impl.by_rid.find(rid->get<std::uint32_t>()); it != impl.by_rid.end())
            s = it->second;
    }
    if (!s)
        return Answer(Failure("no store has the resource id " + rid->dump()));

    if (command == "save") {
        {
            std::lock_guard guard(impl.mutex);
            // The responder travels with the store to the worker, which answers once the write has
            // succeeded or failed.
            impl.saves.emplace_back(s, call.responder);
        }
        impl.wake.notify_all();
        return Deferred{};
    }
    // Must come before the mutex is taken below: reload locks io and then the mutex, and would
    // deadlock if the mutex were already held here.
    if (command == "reload")
        return impl.reload(*s);

    std::optional<std::string> key;
    if (command == "set" || command == "get" || command == "has" || command == "delete") {
        auto k = required_text(command, args, "key");
        if (!k)
            return Answer(Failure(k.error()));
        key = std::move(*k);
    }
    // Held until the answer is built, so the commands below see and change the data as one step.
    std::lock_guard guard(impl.mutex);
    ojson& data = s->data;
    if (command == "set") {
        auto v = args.find("value");
        // A missing value is stored as null.
        data[*key] = v == args.end() ? ojson(nullptr) : ojson(*v);
        impl.changed(*s);
        return Answer(nullptr);
    }
    if (command == "get") {
        auto it = data.find(*key);
        // The second element tells a stored null, [null, true], from an absent key, [null, false].
        return Answer(it == data.end() ? ojson::array({nullptr, false})
                                       : ojson::array({*it, true}));
    }
    if (command == "has")
        return Answer(ojson(data.contains(*key)));
    if (command == "delete") {
        bool existed = data.erase(*key) > 0;
        // Deleting an absent key changes nothing and so schedules no save.
        if (existed)
            impl.changed(*s);
        return Answer(ojson(existed));
    }
    if (command == "clear" || command == "reset") {
        data = command == "clear" ? ojson::object() : s->defaults;
        impl.changed(*s);
        return Answer(nullptr);
    }
    if (command == "length")
        return Answer(ojson(data.size()));
    // Only keys, values and entries get this far; the last branch is entries, as [key, value]
    // pairs in store order.
    ojson out = ojson::array();
    for (const auto& [k, v] : data.items()) {
        if (command == "keys")
            out.push_back(k);
        else if (command == "values")
            out.push_back(v);
        else
            out.push_back(ojson::array({k, v}));
    }
    return Answer(std::move(out));
}

} // namespace velun::store
