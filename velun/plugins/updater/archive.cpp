/*
 * Turns a gzip-compressed tar held in memory into the installed application folder.
 * install_archive drives it: gunzip inflates the whole archive into one string, extract_tar walks
 * its 512-byte headers, and Extractor writes the members into a staging folder that two renames
 * then swap in. Member names become lists of parts, which open_dir opens one at a time from a root
 * descriptor. Members are handled in archive order, which matters for hard links, since their
 * target has to be unpacked earlier. Failures travel up as text in std::expected, and
 * install_archive removes its temporary folders.
 */
#include "archive.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace velun::updater {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument, so a caller can save errno before cleanup calls change
// it. 2 gives "No such file or directory (os error 2)".
std::string os_error(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Member names are outside text: quoted as JSON so odd bytes stay visible.
std::string shown(std::string_view s) {
    // With the default handler dump would throw on bytes that are not UTF-8; here they become the
    // replacement character, so such a name can still be reported.
    return nlohmann::json(std::string(s))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Owns one file descriptor and closes it on destruction; -1 stands for none. The declared moves
// rule out copies, so two objects do not close the same number.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The swap hands the old descriptor to the right-hand object, which closes it when it
        // dies. For open_dir's dir = Fd(fd) that is a temporary, so the parent folder closes at
        // the end of the statement, after the child was opened through it.
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

using Parts = std::vector<std::string>;

// Splits a member name at its slashes and drops empty and "." parts: "./bin//app" gives {"bin",
// "app"}. Names such as "" and "./" give an empty list, which the Extractor methods test for
// before they use back() or size() - 1. A ".." is refused wherever it stands, even in "a/../b".
std::expected<Parts, std::string> member_parts(std::string_view name) {
    if (name.starts_with('/'))
        return std::unexpected("the update archive holds the absolute path " + shown(name));
    Parts parts;
    while (!name.empty()) {
        auto slash = name.find('/');
        auto part = name.substr(0, slash);
        if (part == "..")
            return std::unexpected("the update archive holds the path " + shown(name) +
                                   ", which leaves its folder");
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// A target may climb only at its start, and no higher than the folder's top:
// then no mix of links inside the folder can lead out of it.
std::expected<void, std::string> check_link_target(const std::string& member, std::size_t depth,
                                                   std::string_view target) {
    auto refuse = [&] {
        return std::unexpected("the update archive's link " + shown(member) + " points to " +
                               shown(target) + ", outside its folder");
    };
    if (target.empty() || target.starts_with('/'))
        return refuse();
    // For a link at "lib/a/link" the depth is 2: "../../x" counts 2 ups and passes, "../../../x"
    // counts 3 and is refused.
    std::size_t ups = 0;
    bool descended = false;
    while (!target.empty()) {
        auto slash = target.find('/');
        auto part = target.substr(0, slash);
        if (part == "..") {
            // Climbing after a named part is refused even if the text stays inside, as in
            // "a/../b": if "a" were itself a link, ".." would mean the parent of wherever that
            // link leads.
            if (descended)
                return refuse();
            ++ups;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (slash == std::string_view::npos)
            break;
        target.remove_prefix(slash + 1);
    }
    if (ups > depth)
        return refuse();
    return {};
}

// Opens a folder below the root without following any link on the way.
std::expected<Fd, std::string> open_dir(int root, const Parts& parts, std::size_t count,
                                        bool create, const std::string& member) {
    // A duplicate lets dir be replaced and closed at each step while the caller's root stays open.
    // With count 0 this duplicate is the result.
    Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir)
        return std::unexpected("cannot open the new folder: " + os_error(errno));
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        // O_NOFOLLOW guards just the last component of a path, so the parts are opened singly,
        // each relative to the folder opened before it.
        int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is accepted because the folder may have appeared since the failed open. The
            // second openat below still decides whether the thing found there is a real folder.
            if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST)
                return std::unexpected("cannot create a folder for " + shown(member) + ": " +
                                       os_error(errno));
            fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // A symbolic link in the way can show up as either code when O_NOFOLLOW and
            // O_DIRECTORY are combined, and a plain file gives ENOTDIR; hence one message for
            // both.
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected("the update archive's member " + shown(member) +
                                       " lies behind a link or a file");
            return std::unexpected("cannot open a folder for " + shown(member) + ": " +
                                   os_error(errno));
        }
        dir = Fd(fd);
    }
    return dir;
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    // write may accept fewer bytes than offered, so the written part is cut off and the rest is
    // tried again. A call interrupted before it wrote anything is repeated.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- tar headers ----

constexpr std::size_t block = 512;

// Text ends at the first NUL, or fills the field: a name of exactly 100 bytes has no terminator,
// and find then returns npos, which keeps all of it.
std::string_view field(std::string_view header, std::size_t at, std::size_t size) {
    auto f = header.substr(at, size);
    return f.substr(0, f.find('\0'));
}

// Reads a numeric header field: octal digits with optional spaces in front and spaces or NULs
// behind, or base-256 when the top bit of the first byte is set. "0000644" plus a NUL gives 420,
// which is mode 0644.
std::optional<std::uint64_t> number(std::string_view header, std::size_t at, std::size_t size) {
    auto raw = header.substr(at, size);
    std::uint64_t value = 0;
    if (!raw.empty() && (static_cast<unsigned char>(raw[0]) & 0x80)) {
        // Base-256, for sizes that do not fit the octal field.
        for (std::size_t i = 1; i < raw.size(); ++i) {
            // The next step shifts left by 8, so a value that already uses its top byte would lose
            // bits.
            if (value >> 56)
                return std::nullopt;
            value = (value << 8) | static_cast<unsigned char>(raw[i]);
        }
        return value;
    }
    std::size_t i = 0;
    while (i < raw.size() && raw[i] == ' ')
        ++i;
    bool any = false;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '7'; ++i) {
        // Multiplying by 8 needs three free bits at the top. The test asks for four, so a value of
        // 2^60 or more takes no further digit.
        if (value >> 60)
            return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(raw[i] - '0');
        any = true;
    }
    for (; i < raw.size(); ++i)
        if (raw[i] != ' ' && raw[i] != '\0')
            return std::nullopt;
    // A blank field is no number, which differs from a field that says 0.
    return any ? std::optional(value) : std::nullopt;
}

// The sum covers the whole header with its own checksum field, bytes 148 to 155, counted as
// spaces, because the writer could not know the sum beforehand.
bool checksum_ok(std::string_view header) {
    auto stored = number(header, 148, 8);
    if (!stored)
        return false;
    std::uint64_t sum_unsigned = 0;
    std::int64_t sum_signed = 0;
    for (std::size_t i = 0; i < block; ++i) {
        bool in_field = i >= 148 && i < 156;
        auto c = in_field ? ' ' : header[i];
        sum_unsigned += static_cast<unsigned char>(c);
        sum_signed += static_cast<signed char>(c);
    }
    // Some old tar programs added the bytes as signed chars, so both sums are accepted. They
    // differ just when a byte is 0x80 or above: 0xC3 adds 195 to one and -61 to the other.
    return *stored == sum_unsigned || static_cast<std::int64_t>(*stored) == sum_signed;
}

// "<length> <key>=<value>\n" records.
void read_pax(std::string_view data, std::optional<std::string>& path,
              std::optional<std::string>& link) {
    // The length counts the whole record, its own digits and the line feed included. In "12
    // path=a/b\n" the space is at 2, so the record text starts at 3 and has 12 - 2 - 2 = 8
    // characters. Malformed data ends the loop and keeps the values read so far; of two records
    // with one key, the later wins.
    while (!data.empty()) {
        auto space = data.find(' ');
        if (space == std::string_view::npos)
            return;
        std::size_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9')
                return;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // The first test keeps length - space - 2 from wrapping below zero; the second keeps the
        // record inside the data.
        if (length <= space + 1 || length > data.size())
            return;
        auto record = data.substr(space + 1, length - space - 2); // without the line feed
        auto eq = record.find('=');
        if (eq != std::string_view::npos) {
            auto key = record.substr(0, eq);
            auto value = std::string(record.substr(eq + 1));
            if (key == "path")
                path = value;
            else if (key == "linkpath")
                link = value;
        }
        data.remove_prefix(length);
    }
}

// Creates one member per call below root, a descriptor it borrows from extract_tar and does not
// close. Parent folders are made on demand, so an archive need not list them before their
// contents.
struct Extractor {
    int root;

    std::expected<void, std::string> file(const std::string& member, const Parts& parts,
                                          std::string_view data, std::uint64_t mode) {
        if (parts.empty())
            return std::unexpected("the update archive holds a file without a name");
        auto dir = open_dir(root, parts, parts.size() - 1, true, member);
        if (!dir)
            return std::unexpected(dir.error());
        // Only permission bits; never set-user-id or world-writable files.
        auto perms = static_cast<mode_t>(mode & 0755);
        // O_EXCL makes an existing name fail with EEXIST, so a second member of one name neither
        // overwrites the first nor writes through a link unpacked under that name.
        Fd out(::openat(dir->get(), parts.back().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
        if (!out)
            return exists_or(member, errno);
        if (auto r = write_all(out.get(), data); !r)
            return std::unexpected("cannot write " + shown(member) + ": " + r.error());
        // The umask may have removed bits from the mode given to openat, and fchmod sets it
        // exactly. A member with 04777 ends up as 0755, one with 0664 as 0644.
        if (::fchmod(out.get(), perms) != 0)
            return std::unexpected("cannot set the mode of " + shown(member) + ": " +
                                   os_error(errno));
        return {};
    }

    std::expected<void, std::string> folder(const std::string& member, const Parts& parts) {
        if (parts.empty())
            return {}; // "./", the folder itself
        // All parts are folders here, so the count is the full size. One that already exists is
        // accepted, since an earlier member may have created it as a parent; the archive's mode
        // for it is not used.
        auto dir = open_dir(root, parts, parts.size(), true, member);
        if (!dir)
            return std::unexpected(dir.error());
        return {};
    }

    std::expected<void, std::string> symlink(const std::string& member, const Parts& parts,
                                             const std::string& target) {
        if (parts.empty())
            return std::unexpected("the update archive holds a link without a name");
        // The depth is the number of folders above the link, as its target is resolved from the
        // folder that holds it. The check comes before open_dir, so a refused link creates
        // nothing.
        if (auto r = check_link_target(member, parts.size() - 1, target); !r)
            return r;
        auto dir = open_dir(root, parts, parts.size() - 1, true, member);
        if (!dir)
            return std::unexpected(dir.error());
        if (::symlinkat(target.c_str(), dir->get(), parts.back().c_str()) != 0)
            return exists_or(member, errno);
        return {};
    }

    std::expected<void, std::string> hardlink(const std::string& member, const Parts& parts,
                                              const std::string& target) {
        // A hard link's target is a path from the archive's root, unlike a symbolic link's, so it
        // goes through the same splitting and refusals as a member name.
        auto to = member_parts(target);
        if (!to)
            return std::unexpected(to.error());
        if (parts.empty() || to->empty())
            return std::unexpected("the update archive's link " + shown(member) +
                                   " has no name or no target");
        // Nothing is created on the target's side: a missing folder means the target has not been
        // unpacked.
        auto from_dir = open_dir(root, *to, to->size() - 1, false, target);
        if (!from_dir)
            return std::unexpected(from_dir.error());
        struct stat st {};
        if (::fstatat(from_dir->get(), to->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            return std::unexpected("the update archive's link " + shown(member) + " points to " +
                                   shown(target) + ", which is not a file unpacked before it");
        auto dir = open_dir(root, parts, parts.size() - 1, true, member);
        if (!dir)
            return std::unexpected(dir.error());
        // Flag 0 makes linkat take the name itself and not follow a symbolic link, in line with
        // the AT_SYMLINK_NOFOLLOW check above.
        if (::linkat(from_dir->get(), to->back().c_str(), dir->get(), parts.back().c_str(), 0) != 0)
            return exists_or(member, errno);
        return {};
    }

    static std::unexpected<std::string> exists_or(const std::string& member, int err) {
        if (err == EEXIST)
            return std::unexpected("the update archive holds " + shown(member) + " twice");
        return std::unexpected("cannot unpack " + shown(member) + ": " + os_error(err));
    }
};

} // namespace

// Inflates in steps of at most 64 KiB and appends them to one string. Each turn passes all the
// remaining input, marked as complete, and drops what the converter consumed.
std::expected<std::string, std::string> gunzip(std::string_view data, std::size_t max_bytes) {
    GZlibDecompressor* raw = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    std::unique_ptr<GZlibDecompressor, decltype(&g_object_unref)> decompressor(raw,
                                                                               &g_object_unref);
    std::string out;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        gsize read = 0, written = 0;
        GError* error = nullptr;
        auto result =
            g_converter_convert(G_CONVERTER(raw), data.data(), data.size(), buffer.data(),
                                buffer.size(), G_CONVERTER_INPUT_AT_END, &read, &written, &error);
        if (result == G_CONVERTER_ERROR) {
            std::string why = error ? error->message : "unknown error";
            g_clear_error(&error);
            return std::unexpected("the update is not a valid gzip file: " + why);
        }
        data.remove_prefix(read);
        out.append(buffer.data(), written);
        // Checked after each step, so memory use passes the limit by at most one buffer before the
        // refusal. Exactly max_bytes is still allowed.
        if (out.size() > max_bytes)
            return std::unexpected("the update unpacks to more than " + std::to_string(max_bytes) +
                                   " bytes");
        if (result == G_CONVERTER_FINISHED)
            return out;
        // A step that neither consumes nor produces would repeat forever, so it ends the loop as
        // an error.
        if (read == 0 && written == 0)
            return std::unexpected(
                std::string("the update is not a valid gzip file: it ends early"));
    }
}

// Members written before an error stay in dest; install_archive deals with that by deleting its
// staging folder.
std::expected<void, std::string> extract_tar(std::string_view tar, const fs::path& dest) {
    Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return std::unexpected("cannot open " + dest.string() + ": " + os_error(errno));
    Extractor extract{root.get()};
    // Long names and links arrive as extra members ahead of the one they describe, so they have to
    // outlive a turn of the loop.
    std::optional<std::string> long_name, long_link, pax_path, pax_link;
    std::size_t pos = 0;
    bool ended = false;
    while (pos + block <= tar.size()) {
        auto header = tar.substr(pos, block);
        // The first block of zeros ends the archive; what follows it is not read.
        if (header.find_first_not_of('\0') == std::string_view::npos) {
            ended = true;
            break;
        }
        if (!checksum_ok(header))
            return std::unexpected("the update archive is damaged at byte " + std::to_string(pos));
        auto size = number(header, 124, 12);
        // The loop condition guarantees pos + block <= tar.size(), so the subtraction cannot wrap.
        // This test must come before the data is cut out and before the size is rounded up.
        if (!size || *size > tar.size() - pos - block)
            return std::unexpected("the update archive is cut short at byte " +
                                   std::to_string(pos));
        auto data = tar.substr(pos + block, *size);
        // Data is padded to whole blocks. A size of 700 gives (700 + 511) / 512 = 2 blocks, so pos
        // moves on by 512 + 1024 = 1536; size 0 moves it by 512.
        pos += block + (*size + block - 1) / block * block;
        char type = header[156];

        auto strip = [](std::string_view s) { return std::string(s.substr(0, s.find('\0'))); };
        // The GNU types 'L' and 'K' carry the next member's name and link target as their data,
        // with a closing NUL that strip removes.
        if (type == 'L') {
            long_name = strip(data);
            continue;
        }
        if (type == 'K') {
            long_link = strip(data);
            continue;
        }
        if (type == 'x') {
            read_pax(data, pax_path, pax_link);
            continue;
        }
        if (type == 'g')
            continue; // global attributes; none matter here

        std::string name;
        // The pax name wins over the GNU one, and both win over the header, whose name field holds
        // 100 bytes at most.
        if (pax_path)
            name = *pax_path;
        else if (long_name)
            name = *long_name;
        else {
            name = std::string(field(header, 0, 100));
            auto prefix = field(header, 345, 155);
            // The explicit length 6 keeps the NUL in the comparison. GNU headers have a space
            // there and use the prefix bytes for other things, so the join is left to the ustar
            // form: prefix "usr/share" and name "a.txt" give "usr/share/a.txt".
            if (header.substr(257, 6) == std::string_view("ustar\0", 6) && !prefix.empty())
                name = std::string(prefix) + "/" + name;
        }
        std::string link =
            pax_link ? *pax_link : (long_link ? *long_link : std::string(field(header, 157, 100)));
        // The overrides hold for one member; kept longer, they would rename the next one too.
        long_name.reset();
        long_link.reset();
        pax_path.reset();
        pax_link.reset();

        auto parts = member_parts(name);
        if (!parts)
            return std::unexpected(parts.error());
        auto mode = number(header, 100, 8).value_or(0644);
        std::expected<void, std::string> r;
        switch (type) {
        case '0':
        case '\0':
        case '7':
            // A NUL type is the old mark of a regular file, and '7', a contiguous file, is
            // unpacked like one.
            r = extract.file(name, *parts, data, mode);
            break;
        case '5':
            r = extract.folder(name, *parts);
            break;
        case '2':
            r = extract.symlink(name, *parts, link);
            break;
        case '1':
            r = extract.hardlink(name, *parts, link);
            break;
        default:
            r = std::unexpected("the update archive's member " + shown(name) +
                                " is a device, pipe or other special file");
        }
        if (!r)
            return r;
    }
    // An archive without the closing zero block is accepted if it ends exactly on a block
    // boundary. Leftover bytes or missing padding leave pos different from the size.
    if (!ended && pos != tar.size())
        return std::unexpected(std::string("the update archive is cut short at its end"));
    return {};
}

// "/opt/corvella/" and "/opt/corvella" are one folder, with the same parent.
static fs::path folder_path(const fs::path& dir) {
    fs::path p = fs::absolute(dir).lexically_normal();
    // A path with a slash at its end has an empty filename, and parent_path then removes just the
    // slash. The root "/" also has one but no relative part, so it stays as it is.
    if (p.filename().empty() && p.has_relative_path())
        p = p.parent_path();
    return p;
}

std::expected<void, std::string> check_install_writable(const fs::path& dir) {
    const fs::path app_dir = folder_path(dir);
    struct stat st {};
    // lstat does not follow links, so an application folder that is a symbolic link is refused:
    // the later rename would move the link and not the folder behind it.
    if (::lstat(app_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected("cannot install the update: the application folder " +
                               app_dir.string() + " is not a folder");
    auto parent = app_dir.parent_path();
    // Renaming a folder changes entries in its parent, so the parent is the one tested for write
    // access.
    if (::access(parent.c_str(), W_OK) != 0)
        return std::unexpected("cannot install the update: " + parent.string() +
                               " is not writable: " + os_error(errno));
    return {};
}

std::expected<void, std::string> install_archive(std::string_view tar_gz,
                                                 const InstallTarget& target) {
    const fs::path app_dir = folder_path(target.app_dir);
    if (auto r = check_install_writable(app_dir); !r)
        return r;
    const fs::path parent = app_dir.parent_path();
    const std::string base = app_dir.filename().string();

    // The folders are made in the parent, and so normally on the same file system as the
    // application, because rename cannot move a folder across file systems.
    auto fresh_dir = [&](std::string_view kind) -> std::expected<fs::path, std::string> {
        std::string pattern =
            (parent / ("." + base + "." + std::string(kind) + "-XXXXXX")).string();
        // mkdtemp replaces the X characters inside pattern itself, so afterwards the string holds
        // the real name.
        if (!::mkdtemp(pattern.data()))
            return std::unexpected("cannot install the update: cannot create a folder in " +
                                   parent.string() + ": " + os_error(errno));
        return fs::path(pattern);
    };
    auto remove = [](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
    };

    // Inflating comes before any folder is made, so a damaged download leaves nothing on disk to
    // clean up.
    auto tar = gunzip(tar_gz);
    if (!tar)
        return std::unexpected(tar.error());
    auto staging = fresh_dir("update");
    if (!staging)
        return std::unexpected(staging.error());
    // The lambda gathers every failure after staging exists into one result, so a single branch
    // below removes the folder.
    auto unpacked = [&]() -> std::expected<void, std::string> {
        if (auto r = extract_tar(*tar, *staging); !r)
            return r;
        struct stat st {};
        // lstat makes a symbolic link under the program's name count as missing.
        if (::lstat((*staging / target.executable_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected("the update does not contain the program " +
                                   shown(target.executable_name));
        // mkdtemp made it private; the installed folder keeps its own mode.
        struct stat old {};
        if (::stat(app_dir.c_str(), &old) == 0)
            ::chmod(staging->c_str(), old.st_mode & 07777);
        return {};
    }();
    if (!unpacked) {
        remove(*staging);
        return unpacked;
    }

    auto backup = fresh_dir("old");
    if (!backup) {
        remove(*staging);
        return std::unexpected(backup.error());
    }
    // Renaming onto the empty backup folder replaces it.
    if (::rename(app_dir.c_str(), backup->c_str()) != 0) {
        // The removals below may change errno, so it is kept for the message.
        int err = errno;
        remove(*staging);
        remove(*backup);
        return std::unexpected("cannot install the update: cannot move " + app_dir.string() +
                               " aside: " + os_error(err));
    }
    if (::rename(staging->c_str(), app_dir.c_str()) != 0) {
        int err = errno;
        ::rename(backup->c_str(), app_dir.c_str());
        // The backup is not removed on this path, because it holds the old application, which the
        // rename above moves back to its place.
        remove(*staging);
        return std::unexpected("cannot install the update: cannot move the new folder to " +
                               app_dir.string() + ": " + os_error(err));
    }
    // Runs last, when the new folder already has its name. Errors in remove are ignored, so a
    // leftover backup does not turn a finished update into a failure.
    remove(*backup);
    return {};
}

} // namespace velun::updater
