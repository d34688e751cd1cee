/*
 * Builds the updater tests' inputs in memory and serves them. The pieces chain together: Tar
 * collects entries, gzip packs its bytes, KeyPair signs the result and HttpServer hands it out.
 * Tar and KeyPair can also produce wrong output on purpose, through damaged() and the SignOptions
 * setters. HttpServer answers on a thread of its own, so the routes and the list of requested
 * paths, which it shares with the test, are guarded by a mutex.
 */
#pragma once
// What the updater tests build for themselves: a signing key pair and minisign
// documents, tar archives (well-formed and hostile), gzip, and a loopback HTTP
// server with fixed answers.
#include <gio/gio.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace updatertest {

// The length libsodium gives counts a terminating NUL, so the string is made that large and then
// cut by one. For 3 bytes that is 5 characters, cut to 4.
inline std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

// The length is passed in because keys, hashes and signatures may contain zero bytes, where a C
// string would end early.
inline std::string bytes_of(const unsigned char* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

struct KeyPair {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

    // sodium_init gives 1 when the library is already running, so only a negative result is a
    // failure and any number of key pairs can be made.
    KeyPair() {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium did not start");
        crypto_sign_keypair(pk.data(), sk.data());
        randombytes_buf(id.data(), id.size());
    }

    // Base64 of the public key document, as the "pubkey" setting holds it.
    std::string public_document() const {
        std::string line = "Ed" + bytes_of(id.data(), id.size()) + bytes_of(pk.data(), pk.size());
        return base64("untrusted comment: minisign public key\n" + base64(line) + "\n");
    }

    // Gives the bare 64-byte Ed25519 signature of the message, made with this pair's secret key.
    std::string sign_raw(std::string_view message) const {
        std::array<unsigned char, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        return bytes_of(sig.data(), sig.size());
    }

    // The defaults give a genuine signature document. Each setter changes one field and returns
    // the same object, so calls can be chained; the comma operator does the assignment before
    // *this is returned.
    struct SignOptions {
        bool prehashed = true;
        std::string algorithm; // overrides "ED"/"Ed"
        std::string trusted_comment = "timestamp:1700000000\tfile:corvella.tar.gz\tversion:0.2.0";
        std::string comment_in_document;  // what the document says, when it differs
        const KeyPair* claimed = nullptr; // the key id written in, when it differs

        SignOptions& hashed(bool v) { return prehashed = v, *this; }
        SignOptions& named(std::string a) { return algorithm = std::move(a), *this; }
        SignOptions& showing(std::string c) { return comment_in_document = std::move(c), *this; }
        SignOptions& claiming(const KeyPair& k) { return claimed = &k, *this; }
        SignOptions& vouching(std::string c) { return trusted_comment = std::move(c), *this; }
    };

    // Base64 of a minisign signature document over `data`.
    std::string sign(std::string_view data, SignOptions o) const {
        std::string message(data);
        // The prehashed kind signs the 64-byte BLAKE2b hash of the data, the other kind the data
        // itself.
        if (o.prehashed) {
            std::array<unsigned char, crypto_generichash_BYTES_MAX> h{};
            crypto_generichash(h.data(), h.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message = bytes_of(h.data(), h.size());
        }
        std::string sig = sign_raw(message);
        // named() changes the label only; what is signed still follows prehashed. named("Eq") thus
        // gives a hash signature under an unknown name.
        std::string algorithm = !o.algorithm.empty() ? o.algorithm : (o.prehashed ? "ED" : "Ed");
        // With claiming() the id of another key is written, but the signature still comes from
        // this pair's secret key. A verifier finds the expected id and must then fail on the
        // signature.
        const auto& written_id = (o.claimed ? o.claimed : this)->id;
        std::string line = algorithm + bytes_of(written_id.data(), written_id.size()) + sig;
        // The second signature covers the 64 signature bytes followed by the trusted comment,
        // which ties the comment to this signature. It is made over trusted_comment even when
        // showing() puts another text in the document, so that document fails at exactly this
        // check.
        std::string global = sign_raw(sig + o.trusted_comment);
        std::string shown =
            o.comment_in_document.empty() ? o.trusted_comment : o.comment_in_document;
        return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                      "\ntrusted comment: " + shown + "\n" + base64(global) + "\n");
    }
    std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }
};

// ---- tar ----

class Tar {
  public:
    Tar& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
        return entry(name, '0', content, "", mode);
    }
    Tar& dir(const std::string& name) { return entry(name, '5', "", "", 0755); }
    Tar& symlink(const std::string& name, const std::string& target) {
        return entry(name, '2', "", target, 0777);
    }
    Tar& hardlink(const std::string& name, const std::string& target) {
        return entry(name, '1', "", target, 0644);
    }
    Tar& special(const std::string& name, char type) { return entry(name, type, "", "", 0644); }
    // Long names the way GNU tar writes them.
    Tar& gnu_long_file(const std::string& name, const std::string& content) {
        // The full name, ended by a NUL, travels as the content of an 'L' entry that applies to
        // the entry after it. That entry's own header has only the first 99 characters.
        entry("././@LongLink", 'L', name + '\0', "", 0644);
        return entry(name.substr(0, 99), '0', content, "", 0644);
    }
    // Long names the way POSIX pax writes them.
    Tar& pax_long_file(const std::string& name, const std::string& content) {
        std::string record = " path=" + name + "\n";
        // A pax record starts with its own length, digits included, so the number is searched for.
        // For a name of 100 characters the record is 6 + 100 + 1 = 107 long; n starts at 108 and
        // stops at 110, since 3 digits + 107 = 110.
        std::size_t n = record.size() + 1;
        while (std::to_string(n).size() + record.size() != n)
            ++n;
        entry("PaxHeaders/x", 'x', std::to_string(n) + record, "", 0644);
        return entry("short-name-replaced", '0', content, "", 0644);
    }
    // A header whose checksum is wrong.
    Tar& damaged(const std::string& name) {
        entry(name, '0', "", "", 0644);
        // The entry has no content, so its header is the last 512 bytes, and 148 is where the
        // checksum starts. Flipping the lowest bit of an octal digit gives another octal digit:
        // the field stays readable but its value is wrong.
        out_[out_.size() - 512 + 148] ^= 1;
        return *this;
    }
    // Two zero blocks of 512 bytes mark the end of a tar archive. out_ is left alone, so more
    // entries can still be added afterwards.
    std::string bytes() const { return out_ + std::string(1024, '\0'); }

  private:
    Tar& entry(const std::string& name, char type, const std::string& content,
               const std::string& link, unsigned mode) {
        std::string h(512, '\0');
        // Longer values are cut at the field size, so a name over 100 characters loses its end
        // here.
        auto put = [&](std::size_t at, std::size_t size, const std::string& v) {
            std::memcpy(h.data() + at, v.data(), std::min(size, v.size()));
        };
        // Writes size - 1 digits from the right and leaves the last byte of the field as it was.
        // Mode 0644 in a field of 8 becomes "0000644" and a NUL.
        auto octal = [&](std::size_t at, std::size_t size, unsigned long long v) {
            std::string s(size - 1, '0');
            for (std::size_t i = size - 1; i-- > 0; v >>= 3)
                s[i] = static_cast<char>('0' + (v & 7));
            put(at, size, s);
        };
        put(0, 100, name);
        octal(100, 8, mode);
        octal(108, 8, 0);
        octal(116, 8, 0);
        octal(124, 12, content.size());
        octal(136, 12, 1700000000);
        h[156] = type;
        put(157, 100, link);
        put(257, 6, std::string("ustar\0", 6));
        put(263, 2, "00");
        // The checksum is summed with its own 8 bytes taken as blanks, so they are filled in
        // before the loop and the digits are written after it. The bytes are added as unsigned, as
        // the format asks.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        octal(148, 7, sum);
        // Content is padded to whole blocks: 13 bytes get 499 zeros. The outer % 512 keeps content
        // of exactly 512 bytes, or none, from getting an extra block.
        out_ += h + content + std::string((512 - content.size() % 512) % 512, '\0');
        return *this;
    }
    std::string out_;
};

inline std::string gzip(std::string_view data) {
    GZlibCompressor* c = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
    std::string out;
    std::vector<char> buf(1 << 16);
    // One call may take only part of the input or fill the 64 KiB buffer, so each round drops what
    // was read and appends what was written. All the input is in hand from the start, hence the
    // at-end flag on every call.
    for (;;) {
        gsize read = 0, written = 0;
        auto r =
            g_converter_convert(G_CONVERTER(c), data.data(), data.size(), buf.data(), buf.size(),
                                G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
        data.remove_prefix(read);
        out.append(buf.data(), written);
        if (r == G_CONVERTER_FINISHED || r == G_CONVERTER_ERROR)
            break;
    }
    g_object_unref(c);
    return out;
}

// ---- a loopback HTTP server ----

struct Reply {
    int status = 200;
    std::string body;
    // When false, the Content-Length header is left out and only the closed connection marks the
    // end of the body.
    bool announce_length = true;
};

class HttpServer {
  public:
    HttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at 0, so the system picks a free one and getsockname reads it back.
        // Servers in several tests can thus run side by side.
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        // Started last, when the socket is listening and port_ is set. The members declared after
        // thread_ exist by now too, as they are initialised before the constructor body runs.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown before this makes the blocked accept fail, which ends serve(). The
        // descriptor is closed only after the join, so the thread never calls accept on a number
        // that may have been reused.
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void set(const std::string& path, Reply reply) {
        std::lock_guard guard(mutex_);
        routes_[path] = std::move(reply);
    }
    std::vector<std::string> requested() const {
        std::lock_guard guard(mutex_);
        return requested_;
    }

  private:
    // Clients are answered one after another, and each connection is closed after a single answer.
    void serve() {
        for (;;) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                return;
            answer(client);
            ::close(client);
        }
    }
    void answer(int client) {
        std::string request;
        char buf[4096];
        // The head may arrive in several pieces, so reading goes on up to the blank line that ends
        // it. A request body is not read.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // From "GET /feed.json HTTP/1.1" this takes the text between the two spaces, "/feed.json".
        auto first = request.substr(0, request.find("\r\n"));
        auto path = first.substr(first.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        Reply reply{404, "not here"};
        {
            // The path is recorded even when no route matches and the answer is 404. The reply is
            // copied under the lock, so a later set() cannot change it while it is being sent.
            std::lock_guard guard(mutex_);
            requested_.push_back(path);
            if (auto it = routes_.find(path); it != routes_.end())
                reply = it->second;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
        if (reply.announce_length)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        std::string out = head + "\r\n" + reply.body;
        // send may take only part of the bytes, so the rest goes out in further rounds.
        // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a signal
        // that would end the test program.
        for (std::string_view rest = out; !rest.empty();) {
            ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requested_;
};

} // namespace updatertest
