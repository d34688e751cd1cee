/*
 * Runs the account service as a real child process and gives tests the things around it: a
 * database address, a mail relay, an ID-token issuer and HTTP calls. spawn() starts the program
 * for both Service, which keeps it running and waits for its health path, and run_command(), which
 * waits for it to exit. Mail goes from the service over SMTP to Relay, whose script drops it as
 * files that latest_code() and messages_to() read back. Issuer serves its public key from a
 * thread, and its file must be written before a service that uses it starts. These helpers share
 * the scratch folder passed in, so it has to outlive them.
 */
#include "account_service/account_fixture.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace account_testing {
namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// The child keeps the test's own environment and lays env over it. args[0] must be a path, since
// execv does not search PATH. If the program cannot be run, the child ends with code 127, which
// run_command() reports as the exit code.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env)
            ::setenv(k.c_str(), v.c_str(), 1);
        // O_APPEND matters when out and err are the same file, as in run_command(): the two
        // descriptors have separate offsets, and without it one stream would overwrite the other.
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // The pointers borrow from args, which stays alive until execv replaces the process. The
        // list has to end with a null pointer.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The empty values are set on purpose: spawn() overwrites variables of the same name, so settings
// in the developer's shell cannot leak into a test. Callers add their own values afterwards, and
// those win.
std::map<std::string, std::string> base_env(const std::string& database) {
    return {{"CORVELLA_ACCOUNT_DATABASE", database},
            {"CORVELLA_ACCOUNT_SMTP", ""},
            {"CORVELLA_ACCOUNT_OIDC_ISSUERS", ""}};
}

// The length macro counts the closing zero byte, so the string is cut back after encoding. Three
// bytes need a buffer of 5 and end up as 4 characters.
std::string b64url(const std::string& data) {
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// A JWK wants the number as big-endian bytes without leading zeros, in unpadded base64url. The
// usual exponent 65537 is the bytes 01 00 01 and becomes "AQAB".
std::string bn_b64(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return b64url(bytes);
}

// Directory order is unspecified, so the paths are sorted. The relay's file names begin with a
// nanosecond time, which makes name order the order of delivery; latest_code() depends on that.
std::vector<fs::path> spool_files(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

std::vector<StoreBackend> store_backends() {
    std::vector<StoreBackend> all;
    all.push_back({"SQLite", [](const fs::path& scratch) {
                       return "sqlite:" + (scratch / "db" / "accounts.sqlite3").string();
                   }});
    return all;
}

// Port 0 in the zeroed address lets the kernel pick a port, and getsockname reads back which one
// it was.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// ---- relay ----

bool Relay::available() {
    return fs::exists("/usr/bin/msmtpd") && fs::exists("/usr/sbin/start-stop-daemon");
}

// Writes the delivery script, starts msmtpd in the background and returns once its port accepts a
// connection. If the start command fails, it returns at once with port_ already set.
Relay::Relay(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "spool");
    // The message is written under a .tmp name and then renamed, so a reader that looks for .eml
    // files finds complete messages. Time and shell process id together keep the names of two
    // deliveries apart.
    std::ofstream(dir_ / "deliver.sh")
        << "#!/bin/sh\nf=" << q(dir_ / "spool") << "/$(date +%s%N)-$$.eml\ncat >\"$f.tmp\" && "
        << "mv \"$f.tmp\" \"$f\"\n";
    fs::permissions(dir_ / "deliver.sh", fs::perms::owner_all);
    port_ = free_port();
    const std::string cmd = "start-stop-daemon --start --background --make-pidfile --pidfile " +
                            q(dir_ / "msmtpd.pid") +
                            " --exec /usr/bin/msmtpd -- --interface=127.0.0.1 --port=" +
                            std::to_string(port_) + " --log=" + q(dir_ / "msmtpd.log") +
                            " \"--command=" + (dir_ / "deliver.sh").string() + "\" </dev/null >" +
                            q(dir_ / "msmtpd.stderr") + " 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return;
    // The daemon is started in the background, so its port may open later than the command
    // returns. This tries up to 300 times with 10 ms pauses, about 3 seconds.
    for (int i = 0; i < 300; ++i) {
        httplib::Client probe("127.0.0.1", port_);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (up)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The daemon is found again through its pid file, so the relay's folder must still exist here.
Relay::~Relay() {
    std::system(("start-stop-daemon --stop --quiet --pidfile " + q(dir_ / "msmtpd.pid") +
                 " >/dev/null 2>&1")
                    .c_str());
}

// Files come oldest first and each match replaces the one before, so the newest code remains. The
// address must match the To header exactly, including upper and lower case.
std::string Relay::latest_code(const std::string& to) const {
    static const std::regex code("[2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4}-[2-9A-Z]{4}");
    std::string found;
    for (const auto& f : spool_files(dir_ / "spool")) {
        if (f.extension() != ".eml")
            continue;
        const std::string text = read_file(f);
        std::smatch m;
        if (text.find("To: <" + to + ">") != std::string::npos && std::regex_search(text, m, code))
            found = m.str();
    }
    return found;
}

int Relay::messages_to(const std::string& to) const {
    int n = 0;
    for (const auto& f : spool_files(dir_ / "spool"))
        if (f.extension() == ".eml" && read_file(f).find("To: <" + to + ">") != std::string::npos)
            ++n;
    return n;
}

// ---- service ----

Service::Service(const fs::path& dir, const std::string& database,
                 std::map<std::string, std::string> extra)
    : dir_(dir), port_(free_port()) {
    // Services of one test share a folder; the counter gives each its own .out and .err file, so
    // log() does not mix them.
    static int n = 0;
    name_ = "service-" + std::to_string(++n);
    auto env = base_env(database);
    env["CORVELLA_ACCOUNT_LISTEN"] = "127.0.0.1:" + std::to_string(port_);
    for (auto& [k, v] : extra)
        env[k] = v;
    pid_ = spawn({ACCOUNT_SERVICE_BIN}, env, dir_ / (name_ + ".out"), dir_ / (name_ + ".err"));
    const bool tls = env.contains("CORVELLA_ACCOUNT_TLS_CERT");
    // Waits until the health path answers 200, for up to 500 rounds. started_ stays false if that
    // does not happen, and the caller has to check it.
    for (int i = 0; i < 500 && !started_; ++i) {
        std::unique_ptr<httplib::ClientImpl> c;
        if (tls) {
            auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
            ssl->enable_server_certificate_verification(false); // the test checks it itself
            c = std::move(ssl);
        } else
            c = std::make_unique<httplib::ClientImpl>("127.0.0.1", port_);
        c->set_connection_timeout(0, 200'000);
        // waitpid with WNOHANG returns the pid once the child has exited, for example on a refused
        // setting. The child is then reaped, so pid_ is cleared to keep stop() from signalling a
        // number that may belong to another process.
        if (auto r = c->Get("/api/health"); r && r->status == 200)
            started_ = true;
        else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        } else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Service::~Service() {
    stop();
}

// May be called again, as the destructor does, because pid_ is cleared. It waits for the exit, so
// a log() read afterwards holds the complete output.
void Service::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// No answer at all gives status 0. A body that is not JSON gives a discarded value instead of an
// exception; text still holds it and detail() is then empty.
Reply to_reply(const httplib::Result& r) {
    Reply out;
    if (!r)
        return out;
    out.status = r->status;
    out.text = r->body;
    out.body = json::parse(r->body, nullptr, false);
    return out;
}

// Paths are given without the /api prefix. An empty token sends no Authorization header at all,
// which differs from sending a bad one.
Reply Service::post(const std::string& path, const json& body, const std::string& token) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty())
        h.emplace("Authorization", "Bearer " + token);
    return to_reply(c.Post(("/api" + path).c_str(), h, body.dump(), "application/json"));
}

Reply Service::get(const std::string& path, const std::string& token) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty())
        h.emplace("Authorization", "Bearer " + token);
    return to_reply(c.Get(("/api" + path).c_str(), h));
}

std::string Service::log() const {
    return read_file(dir_ / (name_ + ".out")) + read_file(dir_ / (name_ + ".err"));
}

// Blocks until the program exits, so it suits commands that end by themselves.
Ran run_command(const std::vector<std::string>& args, const std::string& database,
                std::map<std::string, std::string> extra) {
    auto env = base_env(database);
    for (auto& [k, v] : extra)
        env[k] = v;
    char tmpl[] = "/tmp/corvella-acct-cmd-XXXXXX";
    // mkstemp makes a unique file, and spawn() opens it again by name for both streams, so the
    // descriptor is not needed.
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    std::vector<std::string> argv{ACCOUNT_SERVICE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = spawn(argv, env, tmpl, tmpl);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The code is -1 when a signal ended the program. The output is read before the file is
    // removed.
    Ran out{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(tmpl)};
    ::unlink(tmpl);
    return out;
}

// ---- issuer ----

struct Issuer::Impl {
    // The public half of key is published in the key set; other stays unpublished and signs the
    // forged tokens.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EVP_PKEY* other = EVP_RSA_gen(2048);
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // listen_after_bind() returns after the stop, which lets the thread be joined; destroying a
    // joinable std::thread would end the test program.
    ~Impl() {
        server.stop();
        if (thread.joinable())
            thread.join();
        EVP_PKEY_free(key);
        EVP_PKEY_free(other);
    }
};

Issuer::Issuer() : impl_(std::make_unique<Impl>()) {
    const json jwks = {{"keys",
                        {{{"kty", "RSA"},
                          {"use", "sig"},
                          {"alg", "RS256"},
                          {"kid", "test-key"},
                          {"n", bn_b64(impl_->key, OSSL_PKEY_PARAM_RSA_N)},
                          {"e", bn_b64(impl_->key, OSSL_PKEY_PARAM_RSA_E)}}}}};
    impl_->server.Get("/certs", [body = jwks.dump()](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    // Binding here and not in the thread means the port is known before the constructor returns,
    // so write_issuers_file() can name it.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Issuer::~Issuer() = default;

fs::path Issuer::write_issuers_file(const fs::path& dir) const {
    const json list = json::array(
        {{{"provider", "gmail"},
          {"issuer", issuer()},
          {"jwks_uri", "http://127.0.0.1:" + std::to_string(impl_->port) + "/certs"},
          {"audiences", {audience()}}}});
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(dir / "issuers.json") << list.dump();
    return dir / "issuers.json";
}

json Issuer::good_claims(const std::string& email) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return {{"iss", issuer()},      {"aud", audience()},    {"sub", "1234567890"},
            {"email", email},       {"email_verified", true}, {"iat", now},
            {"exp", now + 3600}};
}

// Builds a compact JWT: header, claims and RS256 signature, each in base64url and joined by dots.
// A forged token still names "test-key", so only checking the signature can tell it from a good
// one.
std::string Issuer::token(const json& claims, bool forged) const {
    const std::string signed_part =
        b64url(json{{"alg", "RS256"}, {"kid", "test-key"}, {"typ", "JWT"}}.dump()) + "." +
        b64url(claims.dump());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, forged ? impl_->other : impl_->key);
    std::size_t len = 0;
    // The first call, without a buffer, asks for the largest signature size; the second signs and
    // sets the real length.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(signed_part.data()),
                   signed_part.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return signed_part + "." + b64url(sig);
}

} // namespace account_testing
