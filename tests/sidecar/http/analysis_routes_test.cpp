// AI help through the real routes, on messages in Dovecot: attachments analysed once and kept
// per inbox, the keeping cleared by signing out and by the purge, refusals when AI help is off
// or the allowance is used up, and the visual sections of a message with its web pictures,
// which come only from public addresses.
#include "sidecar/analysis/text.hpp"
#include "sidecar/fixture/analysis_files.hpp"
#include "sidecar/fixture/engine_backend.hpp"
#include "sidecar/fixture/mail_servers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;
using sidecar::testing::EngineBackend;
using sidecar::testing::MailServers;
namespace fs = std::filesystem;
namespace fx = sidecar::testing;

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            v |= static_cast<unsigned char>(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
        if ((i / 3 + 1) % 19 == 0)
            out += "\r\n";
    }
    return out;
}

// A letter with a PDF and a scanned-text PNG attached.
std::string letter(const std::string& who, const std::string& pdf_line,
                   const std::string& png_line) {
    auto part = [](const std::string& type, const std::string& name, const std::string& bytes) {
        return "--B\r\nContent-Type: " + type + "; name=" + name +
               "\r\nContent-Disposition: attachment; filename=" + name +
               "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes) + "\r\n";
    };
    return "From: " + who + " <" + who +
           "@example.org>\r\nTo: you@example.org\r\nSubject: Papers\r\n"
           "Date: Mon, 2 Nov 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: "
           "text/plain\r\n\r\n"
           "Both papers are attached.\r\n" +
           part("application/pdf", "letter.pdf",
                fx::text_pdf({{pdf_line, "Please keep this letter for your records."}})) +
           part("image/png", "notice.png", fx::text_png({png_line})) + "--B--\r\n";
}

// Web pictures on 127.0.0.1, with the answers a stranger's mail may point at.
struct PictureServer {
    httplib::Server server;
    std::thread serving;
    int port = 0;
    std::atomic<int> requests = 0;
    PictureServer() {
        server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/banner.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(fx::text_png({"Summer sale ends Sunday"}), "image/png");
        });
        server.Get("/huge.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string((10u << 20) + 1, 'x'), "image/png");
        });
        server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>no picture</html>", "text/html");
        });
        server.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://127.0.0.2:" + std::to_string(port) + "/banner.png");
        });
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~PictureServer() {
        server.stop();
        serving.join();
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }
};

struct DataDir {
    fs::path path =
        fs::temp_directory_path() / ("sidecar-analysis-routes-" + std::to_string(::getpid()));
    DataDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~DataDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

class AnalysisRoutes : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MailServers::available())
            GTEST_SKIP() << "dovecot is not installed";
        servers.add_user("ann@example.org", "secret");
        servers.add_user("bob@example.org", "secret");
        servers.seed(
            "ann@example.org", "",
            letter("ann", "The garden party moves to Saturday afternoon.", "Parcel for Ann"));
        servers.seed(
            "bob@example.org", "",
            letter("bob", "The boat trip is cancelled because of the storm.", "Parcel for Bob"));
        ASSERT_TRUE(servers.start());
    }

    std::unique_ptr<EngineBackend>
    backend(const std::function<void(sidecar::routes::AppSettings&)>& tweak = {}) {
        auto be = std::make_unique<EngineBackend>(data.path, std::nullopt, tweak);
        EXPECT_TRUE(be->app);
        return be;
    }

    httplib::Headers sign_in(httplib::Client& cli, const std::string& user) {
        auto r = cli.Post("/api/sidecar/auth/login",
                          fx::imap_sign_in(servers, user, "secret").dump(), "application/json");
        if (!r || r->status != 200)
            return {};
        return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    }

    // The inbox's one message and its attachments.
    static json message(httplib::Client& cli, const httplib::Headers& h) {
        auto rows = json::parse(cli.Get("/api/imap/inbox", h)->body)["messages"];
        const std::string id = rows.at(0)["id"];
        return json::parse(
            cli.Get(("/api/imap/messages/" + id + "?folder=inbox").c_str(), h)->body);
    }

    static json request_for(const json& msg, std::size_t attachment) {
        const auto& a = msg["attachments"].at(attachment);
        return {{"message_id", msg["id"]},
                {"attachment_id", a["attachment_id"]},
                {"attachment_index", a["attachment_index"]},
                {"filename", a["filename"]},
                {"folder", "inbox"}};
    }

    static std::pair<int, json> post(httplib::Client& cli, const httplib::Headers& h,
                                     const char* path, const json& body) {
        auto r = cli.Post(path, h, body.dump(), "application/json");
        if (!r)
            return {0, json()};
        return {r->status, json::parse(r->body, nullptr, false)};
    }

    MailServers servers;
    DataDir data;
};

TEST_F(AnalysisRoutes, AttachmentsAreAnalyzedOnceAndKeptPerInboxUntilSignOutOrPurge) {
    auto be = backend();
    auto cli = be->client();
    auto ann = sign_in(cli, "ann@example.org");
    auto bob = sign_in(cli, "bob@example.org");
    ASSERT_FALSE(ann.empty());
    ASSERT_FALSE(bob.empty());
    const json ann_msg = message(cli, ann), bob_msg = message(cli, bob);
    ASSERT_EQ(ann_msg["attachments"].size(), 2u) << ann_msg.dump();

    auto [status, pdf] = post(cli, ann, "/api/attachments/analyze", request_for(ann_msg, 0));
    ASSERT_EQ(status, 200) << pdf.dump();
    EXPECT_EQ(pdf["filename"], "letter.pdf");
    EXPECT_EQ(pdf["mimeType"], "application/pdf");
    EXPECT_EQ(pdf["kind"], "document");
    EXPECT_EQ(pdf["cacheHit"], false);
    EXPECT_EQ(pdf["supported"], true);
    EXPECT_TRUE(pdf["description"].get<std::string>().starts_with("PDF document, 1 page, about "))
        << pdf.dump();
    EXPECT_TRUE(pdf["summary"].get<std::string>().starts_with(sidecar::analysis::kExtractLead));
    EXPECT_NE(pdf["transcript"].get<std::string>().find("garden party moves to Saturday"),
              std::string::npos);
    EXPECT_EQ(pdf["warnings"], json::array());

    auto [again_status, again] =
        post(cli, ann, "/api/attachments/analyze", request_for(ann_msg, 0));
    ASSERT_EQ(again_status, 200);
    EXPECT_EQ(again["cacheHit"], true);
    EXPECT_EQ(again["summary"], pdf["summary"]);

    auto [png_status, png] = post(cli, ann, "/api/attachments/analyze", request_for(ann_msg, 1));
    ASSERT_EQ(png_status, 200) << png.dump();
    EXPECT_EQ(png["kind"], "picture");
    EXPECT_NE(png["transcript"].get<std::string>().find("Parcel for Ann"), std::string::npos)
        << png.dump();

    // Bob's message has the same folder and part: his own result, not Ann's kept one.
    auto [bob_status, bobs] = post(cli, bob, "/api/attachments/analyze", request_for(bob_msg, 0));
    ASSERT_EQ(bob_status, 200);
    EXPECT_EQ(bobs["cacheHit"], false);
    EXPECT_NE(bobs["transcript"].get<std::string>().find("boat trip"), std::string::npos);
    // Ann's message under Bob's token is no message of his.
    auto [cross_status, cross] =
        post(cli, bob, "/api/attachments/analyze", request_for(ann_msg, 0));
    EXPECT_EQ(cross_status, 404) << cross.dump();

    // Removing Ann's inbox forgets her results; Bob's stay until the purge.
    {
        auto who = cli.Post("/api/sidecar/auth/bootstrap", ann, "", "application/json");
        ASSERT_TRUE(who && who->status == 200);
        const auto sid = json::parse(who->body)["session_id"].get<std::string>();
        ASSERT_EQ(cli.Delete(("/api/sidecar/auth/accounts/" + sid).c_str(), ann)->status, 200);
    }
    ann = sign_in(cli, "ann@example.org");
    EXPECT_EQ(
        post(cli, ann, "/api/attachments/analyze", request_for(ann_msg, 0)).second["cacheHit"],
        false);
    EXPECT_EQ(
        post(cli, bob, "/api/attachments/analyze", request_for(bob_msg, 0)).second["cacheHit"],
        true);
    ASSERT_EQ(cli.Post("/api/sidecar/auth/purge-local-data", bob, "{}", "application/json")->status,
              200);
    bob = sign_in(cli, "bob@example.org");
    EXPECT_EQ(
        post(cli, bob, "/api/attachments/analyze", request_for(bob_msg, 0)).second["cacheHit"],
        false);

    // Bad requests say what is wrong.
    auto [bad, why] = post(cli, bob, "/api/attachments/analyze", {{"message_id", bob_msg["id"]}});
    EXPECT_EQ(bad, 422);
    EXPECT_EQ(why["detail"], "Name the attachment with \"attachment_id\" or \"attachment_index\".");
}

TEST_F(AnalysisRoutes, RefusedWhenAiHelpIsOffOrTheAllowanceIsUsedUp) {
    {
        auto be = backend([](auto& s) { s.analysis.enabled = false; });
        auto cli = be->client();
        auto ann = sign_in(cli, "ann@example.org");
        const json msg = message(cli, ann);
        for (const auto& [path, body] :
             {std::pair{"/api/attachments/analyze", request_for(msg, 0)},
              std::pair{"/api/messages/analyze-visuals", json{{"message_id", msg["id"]},
                                                              {"folder", "inbox"},
                                                              {"sources", json::array()}}}}) {
            auto [status, reply] = post(cli, ann, path, body);
            EXPECT_EQ(status, 403) << path;
            EXPECT_EQ(reply["detail"], "AI help is turned off on this device, so attachments and "
                                       "pictures are not analyzed.");
        }
    }
    auto be = backend([](auto& s) { s.analysis.max_per_minute = 1; });
    auto cli = be->client();
    auto ann = sign_in(cli, "ann@example.org");
    const json msg = message(cli, ann);
    EXPECT_EQ(post(cli, ann, "/api/attachments/analyze", request_for(msg, 0)).first, 200);
    auto [status, reply] = post(cli, ann, "/api/attachments/analyze", request_for(msg, 1));
    EXPECT_EQ(status, 429);
    EXPECT_EQ(reply["detail"],
              "Too many analyses were started in the last minute. Wait a minute and try again.");
    // A kept result is no new analysis.
    EXPECT_EQ(post(cli, ann, "/api/attachments/analyze", request_for(msg, 0)).second["cacheHit"],
              true);
    const json png = msg["attachments"][1];
    const json visuals = {{"message_id", msg["id"]},
                          {"folder", "inbox"},
                          {"sources", json::array({{{"sourceId", "attachment:part-2"},
                                                    {"sourceType", "attachment"},
                                                    {"attachment_id", png["attachment_id"]},
                                                    {"attachment_index", png["attachment_index"]},
                                                    {"filename", png["filename"]},
                                                    {"mime_type", png["mime_type"]}}})}};
    EXPECT_EQ(post(cli, ann, "/api/messages/analyze-visuals", visuals).first, 429);
}

TEST_F(AnalysisRoutes, VisualSectionsWithWebPicturesFromPublicAddressesOnly) {
    PictureServer web;
    // The one loopback server the test lets through; every other private address stays shut.
    auto be = backend([](auto& s) { s.remote_pictures.addresses.also_allowed = {"127.0.0.1"}; });
    auto cli = be->client();
    auto ann = sign_in(cli, "ann@example.org");
    const json msg = message(cli, ann);
    const json png = msg["attachments"][1];
    const std::string port = std::to_string(web.port);
    auto external = [](const std::string& url) {
        return json{{"sourceId", "url:" + url},
                    {"sourceType", "external_url"},
                    {"sourceLabel", url},
                    {"url", url}};
    };
    json sources =
        json::array({external(web.url("/banner.png")),
                     {{"sourceId", "attachment:" + png["attachment_id"].get<std::string>()},
                      {"sourceType", "attachment"},
                      {"sourceLabel", "notice.png"},
                      {"attachment_id", png["attachment_id"]},
                      {"attachment_index", png["attachment_index"]},
                      {"filename", "notice.png"},
                      {"mime_type", "image/png"}}});
    struct Refused {
        std::string url;
        const char* reason;
    };
    const Refused refused[] = {
        {web.url("/banner.png", "127.0.0.2"),
         "That picture's address is on a private or local network."},
        {"http://10.1.2.3/banner.png", "That picture's address is on a private or local network."},
        {"http://169.254.169.254/latest/meta-data",
         "That picture's address is on a private or local network."},
        {"http://[::1]:" + port + "/banner.png",
         "That picture's address is on a private or local network."},
        {web.url("/to-loopback"), "That picture's address is on a private or local network."},
        {web.url("/huge.png"), "That picture is larger than 10 MB."},
        {web.url("/page"), "That address did not answer with a picture."},
        {"file:///etc/passwd", "Only web pictures (http or https) are loaded."},
    };
    for (const auto& r : refused)
        sources.push_back(external(r.url));
    web.requests = 0;
    auto [status, reply] =
        post(cli, ann, "/api/messages/analyze-visuals",
             {{"message_id", msg["id"]}, {"folder", "inbox"}, {"sources", sources}});
    ASSERT_EQ(status, 200) << reply.dump();
    ASSERT_EQ(reply["items"].size(), 2u) << reply.dump();
    const json& banner = reply["items"][0];
    EXPECT_EQ(banner["sourceId"], "url:" + web.url("/banner.png"));
    EXPECT_EQ(banner["sourceType"], "external_url");
    EXPECT_EQ(banner["filename"], "banner.png");
    EXPECT_EQ(banner["mimeType"], "image/png");
    EXPECT_EQ(banner["cacheHit"], false);
    EXPECT_NE(banner["transcript"].get<std::string>().find("Summer sale ends Sunday"),
              std::string::npos)
        << banner.dump();
    EXPECT_NE(reply["items"][1]["transcript"].get<std::string>().find("Parcel for Ann"),
              std::string::npos);
    ASSERT_EQ(reply["warnings"].size(), std::size(refused)) << reply.dump();
    for (std::size_t i = 0; i < std::size(refused); ++i)
        EXPECT_EQ(reply["warnings"][i], "Visual section " + std::to_string(i + 3) +
                                            " could not be analyzed: " + refused[i].reason)
            << refused[i].url;
    // Only the banner, the redirect, the huge picture and the page reached the server.
    EXPECT_EQ(web.requests, 4);

    // The attachment's result is kept under its own key, which the attachment route shares.
    auto [att_status, att] = post(cli, ann, "/api/attachments/analyze", request_for(msg, 1));
    ASSERT_EQ(att_status, 200);
    EXPECT_EQ(att["cacheHit"], true);
}

} // namespace
