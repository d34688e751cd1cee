// Mail settings from the ISP database: a loopback HTTPS server with a certificate this test makes
// and trusts alone stands in for the public one.
#include "sidecar/routes/app.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using sidecar::routes::autoconfig_reply;
using sidecar::routes::AutoconfigLookup;

// The three texts mark three outcomes: no usable entry for the domain, an address refused before a
// request is made, and no verified answer in time. Replies are compared as whole JSON values, so
// the exact wording counts.
const std::string kUnknown =
    "Corvella does not know the mail servers for this domain yet. Enter the IMAP and SMTP "
    "server names your provider gives.";
const std::string kBadAddress =
    "Enter a full e-mail address, like name@example.com, to look up its settings.";
const std::string kUnreachable =
    "Corvella could not reach the directory of mail settings. Check your internet "
    "connection and try again, or enter the IMAP and SMTP server names your provider gives.";

// A reader that took the first server, or the first IMAP one, would return pop.found.example or
// plain.found.example. The right one has to be picked by type and socket type, and its host
// becomes imap.found.example once %EMAILDOMAIN% is filled in.
const char* kEntry = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- a typical entry: a POP3 and a plain-text IMAP server come before the one we can use -->
<clientConfig version="1.1">
  <emailProvider id="found.example">
    <domain>found.example</domain>
    <displayName>Found Mail</displayName>
    <incomingServer type="pop3">
      <hostname>pop.found.example</hostname><port>995</port><socketType>SSL</socketType>
    </incomingServer>
    <incomingServer type="imap">
      <hostname>plain.found.example</hostname><port>143</port><socketType>plain</socketType>
    </incomingServer>
    <incomingServer type="imap">
      <hostname>imap.%EMAILDOMAIN%</hostname>
      <port>993</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.found.example</hostname><port>587</port><socketType>STARTTLS</socketType>
    </outgoingServer>
  </emailProvider>
</clientConfig>
)";

// IMAP on port 143 is usable here because of its STARTTLS; the same port with `plain` is passed
// over in the entry above. SMTP on 465 uses SSL from the start, so its reply has smtp_starttls
// false.
const char* kSslSmtp = R"(<clientConfig version="1.1"><emailProvider id="ssl.example">
<incomingServer type="imap"><hostname>mail.ssl.example</hostname><port>143</port><socketType>STARTTLS</socketType></incomingServer>
<outgoingServer type="smtp"><hostname>mail.ssl.example</hostname><port>465</port><socketType>SSL</socketType></outgoingServer>
</emailProvider></clientConfig>)";

// The certificate is self-signed, so the same cert.pem serves as the server's certificate and as
// the CA file a client trusts. The destructor deletes the files, so a Cert has to outlive the
// lookups that name them.
struct Cert {
    std::filesystem::path dir, cert, key;
    explicit Cert(const std::string& names) {
        // The process id separates test runs and the counter separates certificates within one
        // run; the first test has two of them alive at once.
        dir = std::filesystem::temp_directory_path() /
              ("corvella-autoconfig-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter()++));
        std::filesystem::create_directories(dir);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        // `names` is pasted between single quotes in a shell command, so it must not contain one.
        // -nodes leaves the key without a passphrase, which lets the server load it unattended.
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=autoconfig-test -addext 'subjectAltName=" +
            names + "' -keyout '" + key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
        ok = std::system(cmd.c_str()) == 0;
    }
    ~Cert() { std::filesystem::remove_all(dir); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    bool ok = false;
};

// Answers /<domain> with the body kept for that domain; /slow.example holds the reply back.
class IspDirectory {
  public:
    explicit IspDirectory(const Cert& cert) : server_(cert.cert.c_str(), cert.key.c_str()) {
        server_.Get(R"(/v1/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Counting comes before the reply is chosen, so a request whose answer is later cut
            // off or times out is counted too.
            ++requests;
            const std::string domain = req.matches[1];
            if (domain == "slow.example") {
                std::unique_lock lock(mu_);
                // The 20 seconds are an upper limit; the destructor ends the wait early through
                // release_. The predicate also covers a release that came before the wait began,
                // when the notification alone would be missed.
                released_.wait_for(lock, std::chrono::seconds(20), [this] { return release_; });
                res.set_content(kEntry, "text/xml");
            } else if (domain == "huge.example") {
                // The entry itself is complete and valid, so size alone can get it refused: the
                // padding is 204800 bytes, against the 16384 the test allows.
                res.set_content(std::string(kEntry) + std::string(200 * 1024, ' '), "text/xml");
            } else if (domain == "endless.example") {
                // No length up front: only counting what arrives can stop it.
                res.set_chunked_content_provider("text/xml",
                                                 [](std::size_t offset, httplib::DataSink& sink) {
                                                     // Two chunks of 8192 bytes make exactly the 16384
                                                     // the test allows, and the third goes over. If the
                                                     // client kept reading, the stream would still end by
                                                     // itself just past 8 MiB.
                                                     const std::string chunk(8192, ' ');
                                                     if (offset > (8u << 20)) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     // A write fails once the client has hung up, and
                                                     // passing that result on ends the response.
                                                     return sink.write(chunk.data(), chunk.size());
                                                 });
            } else if (domain == "found.example") {
                res.set_content(kEntry, "text/xml");
            } else if (domain == "ssl.example") {
                res.set_content(kSslSmtp, "text/xml");
            } else if (domain == "broken.example") {
                // The first 400 characters stop inside the POP3 server, before its closing tag, so
                // the document is left with open elements.
                res.set_content(std::string(kEntry).substr(0, 400), "text/xml");
            } else if (domain == "html.example") {
                res.set_content("<html><body>Welcome</body></html>", "text/html");
            } else if (domain == "plain-only.example") {
                res.set_content(R"(<clientConfig><emailProvider id="p">
<incomingServer type="imap"><hostname>p.example</hostname><port>143</port><socketType>plain</socketType></incomingServer>
<outgoingServer type="smtp"><hostname>p.example</hostname><port>25</port><socketType>plain</socketType></outgoingServer>
</emailProvider></clientConfig>)",
                                "text/xml");
            } else if (domain == "hostile.example") {
                // Both servers are spoiled: the IMAP host carries a path and a query, and the SMTP
                // port is above 65535, the highest there is.
                res.set_content(R"(<clientConfig><emailProvider id="h">
<incomingServer type="imap"><hostname>imap.example/../x?y</hostname><port>993</port><socketType>SSL</socketType></incomingServer>
<outgoingServer type="smtp"><hostname>smtp.example</hostname><port>99999</port><socketType>SSL</socketType></outgoingServer>
</emailProvider></clientConfig>)",
                                "text/xml");
            } else {
                res.status = 404;
                res.set_content("Not found", "text/plain");
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1"); // listening from here, so no start-up race
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~IspDirectory() {
        {
            // The release comes before stop() and join(), because the listening thread finishes
            // after its running handlers do. In the other order a held reply could keep the
            // destructor waiting for the rest of its 20 seconds.
            std::lock_guard lock(mu_);
            release_ = true;
        }
        released_.notify_all();
        server_.stop();
        thread_.join();
    }
    std::string base(const std::string& host = "127.0.0.1") const {
        // The trailing slash matters: the domain follows it directly, and the handler's pattern
        // expects a path such as /v1/found.example.
        return "https://" + host + ":" + std::to_string(port_) + "/v1/";
    }
    // Server threads raise this while the test thread reads it, hence the atomic.
    std::atomic<int> requests{0};

  private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable released_;
    bool release_ = false;
};

TEST(Autoconfig, IspDatabaseOverVerifiedHttps) {
    Cert cert("DNS:localhost,IP:127.0.0.1");
    ASSERT_TRUE(cert.ok) << "openssl could not make a certificate";
    IspDirectory directory(cert);
    AutoconfigLookup lookup;
    lookup.base_url = directory.base();
    lookup.ca_file = cert.cert.string();
    // The product waits 5 s; the slow directory holds its answer back far longer, and a busy
    // machine still completes a loopback handshake well within this.
    lookup.timeout_ms = 3000;
    // Both good entries are under 1 KB, so this limit leaves them plenty of room while the two
    // oversized replies go far past it.
    lookup.max_bytes = 16 * 1024;

    const json found = {{"ok", true},       {"imap_host", "imap.found.example"},
                        {"imap_port", 993}, {"smtp_host", "smtp.found.example"},
                        {"smtp_port", 587}, {"smtp_starttls", true}};
    const json ssl = {{"ok", true},       {"imap_host", "mail.ssl.example"},
                      {"imap_port", 143}, {"smtp_host", "mail.ssl.example"},
                      {"smtp_port", 465}, {"smtp_starttls", false}};
    auto failed = [](const std::string& message) {
        return json{{"ok", false}, {"message", message}};
    };
    struct Case {
        const char* what;
        std::string email;
        json reply;
    };
    // The mixed-case domain must be lowered before it is sent, as the server matches found.example
    // exactly and would answer 404. It has no entry for gmail.com either, so that reply can come
    // only from the built-in table.
    const Case cases[] = {
        {"found, usable servers picked", "ann@Found.Example", found},
        {"SSL for SMTP, STARTTLS for IMAP on 143", "ann@ssl.example", ssl},
        {"not in the database", "ann@nowhere.example", failed(kUnknown)},
        {"malformed XML", "ann@broken.example", failed(kUnknown)},
        {"not an entry at all", "ann@html.example", failed(kUnknown)},
        {"only plain-text servers", "ann@plain-only.example", failed(kUnknown)},
        {"hostile host name and port", "ann@hostile.example", failed(kUnknown)},
        {"too large, length announced", "ann@huge.example", failed(kUnknown)},
        {"too large, no length", "ann@endless.example", failed(kUnknown)},
        {"time-out", "ann@slow.example", failed(kUnreachable)},
        {"the built-in table needs no lookup",
         "ann@gmail.com",
         {{"ok", true},
          {"imap_host", "imap.gmail.com"},
          {"imap_port", 993},
          {"smtp_host", "smtp.gmail.com"},
          {"smtp_port", 587},
          {"smtp_starttls", true}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(autoconfig_reply(c.email, lookup), c.reply) << c.what;

    // The domain goes into the URL: anything but letters, digits, hyphens and dots is refused
    // unasked.
    const int asked = directory.requests;
    // The right characters are not enough: a label that starts with a hyphen, an empty label
    // between two dots and a dot at the end are refused as well.
    for (const char* email : {"ann@found.example/../x", "ann@found.example?q=1",
                              "ann@found example", "ann@-found.example", "ann@found..example",
                              "ann@found.example.", "ann@f\xc3\xbcnd.example",
                              "ann@found.example#x", "ann@found.example%2f", "ann@127.0.0.1:443"})
        EXPECT_EQ(autoconfig_reply(email, lookup), failed(kBadAddress)) << email;
    EXPECT_EQ(directory.requests, asked);

    // Without the test's CA the certificate is not trusted; with it, a name it does not carry is
    // refused.
    Cert other("DNS:isp.example");
    ASSERT_TRUE(other.ok);
    AutoconfigLookup untrusted = lookup;
    untrusted.ca_file = other.cert.string();
    EXPECT_EQ(autoconfig_reply("ann@found.example", untrusted), failed(kUnreachable));
    IspDirectory wrong_name(other);
    AutoconfigLookup mismatch = lookup;
    mismatch.base_url = wrong_name.base();
    mismatch.ca_file = other.cert.string();
    EXPECT_EQ(autoconfig_reply("ann@found.example", mismatch), failed(kUnreachable));
    // The name is checked during the handshake, before the request goes out. A count of 1 would
    // mean the domain had been sent to a server that failed the check.
    EXPECT_EQ(wrong_name.requests, 0);
    // Never plain HTTP.
    AutoconfigLookup plain = lookup;
    plain.base_url = "http://127.0.0.1:1/v1/";
    EXPECT_EQ(autoconfig_reply("ann@found.example", plain), failed(kUnreachable));
    // No base: the table alone answers.
    EXPECT_EQ(autoconfig_reply("ann@found.example", AutoconfigLookup{}), failed(kUnknown));
}

// Here the lookup runs behind the HTTP route, so the directory's address and CA file have to get
// there through AppSettings instead of being handed over directly.
TEST(Autoconfig, RouteUsesTheConfiguredDirectory) {
    Cert cert("IP:127.0.0.1");
    ASSERT_TRUE(cert.ok);
    IspDirectory directory(cert);
    auto dir = std::filesystem::temp_directory_path() /
               ("corvella-autoconfig-route-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    sidecar::http::Settings hs;
    // Port 0 lets the system choose a free port, so the client has to ask port() for the real
    // number after bind().
    hs.port = 0;
    sidecar::routes::AppSettings as;
    as.data_dir = dir;
    as.autoconfig_base_url = directory.base();
    as.autoconfig_ca_file = cert.cert.string();
    // The factory gives back a null MailService, which is enough because looking up settings opens
    // no mailbox.
    auto app = sidecar::routes::App::create(hs, as, [](const sidecar::mail::AccountConfig&) {
        return std::unique_ptr<sidecar::mail::MailService>();
    });
    ASSERT_TRUE(app) << app.error();
    ASSERT_TRUE((*app)->bind());
    std::thread serving([&] { (*app)->serve(); });
    httplib::Client cli("127.0.0.1", (*app)->port());
    // The spaces around the address must be trimmed before the domain is checked, since a space
    // inside a domain gets the address refused.
    auto r = cli.Get("/api/sidecar/auth/mail-autoconfig",
                     httplib::Params{{"email", " ann@found.example "}}, httplib::Headers{});
    (*app)->stop();
    // The thread is joined before the next assertion because a failed ASSERT returns from the
    // test, and destroying a std::thread that is still joinable ends the whole program.
    serving.join();
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json({{"ok", true},
                                          {"imap_host", "imap.found.example"},
                                          {"imap_port", 993},
                                          {"smtp_host", "smtp.found.example"},
                                          {"smtp_port", 587},
                                          {"smtp_starttls", true}}));
}

// The entry is outside text: mutated copies are read or refused, never half-used.
TEST(Autoconfig, SeededFuzzOfEntries) {
    // The fixed seed gives the same mutations on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 rng(7331u);
    auto pick = [&](std::size_t n) {
        // n must be at least 1, as n - 1 would wrap round at 0. The text cannot become empty:
        // three edits remove at most 96 characters, far fewer than either seed has.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const std::string seeds[] = {kEntry, kSslSmtp};
    const char* splices[] = {"<",    ">",    "</hostname>",   "<port>", "&amp;",
                             "&#0;", "\xff", "%EMAILDOMAIN%", "\"",     "<!--"};
    int read = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string s = seeds[i % 2];
        for (int e = 0, n = 1 + static_cast<int>(pick(3)); e < n; ++e) {
            const std::size_t at = pick(s.size());
            switch (pick(3)) {
            case 0:
                // Any byte value may land here, including NUL and bytes that are not valid UTF-8.
                s[at] = static_cast<char>(pick(256));
                break;
            case 1:
                // This takes out 1 to 32 characters; near the end of the text, erase() stops at
                // the last one.
                s.erase(at, pick(32) + 1);
                break;
            default:
                s.insert(at, splices[pick(std::size(splices))]);
                break;
            }
        }
        auto entry = sidecar::routes::parse_isp_entry(s, "found.example");
        if (!entry)
            continue;
        ++read;
        // An accepted entry must have host names fit for use as they are. Capitals are not in the
        // permitted set, so a host with one has to be lowered or refused.
        for (const char* host : {"imap_host", "smtp_host"}) {
            const std::string h = (*entry)[host];
            EXPECT_FALSE(h.empty());
            EXPECT_EQ(h.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-"),
                      std::string::npos)
                << h;
        }
        for (const char* port : {"imap_port", "smtp_port"}) {
            const int p = (*entry)[port];
            EXPECT_TRUE(p >= 1 && p <= 65535) << p;
        }
    }
    // The checks above run on accepted entries alone, so without this a parser that refused
    // everything would pass.
    EXPECT_GT(read, 0);
}

} // namespace
