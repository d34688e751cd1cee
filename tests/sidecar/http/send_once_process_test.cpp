// The sidecar_api process killed after the relay took a message, before it could answer: the
// app's repeat with the same Message-ID, to the back end started again on the same data folder,
// delivers nothing more and leaves one copy in Sent.
#include "sidecar/fixture/mail_servers.hpp"
#include "sidecar/fixture/sidecar_process.hpp"
#include "sidecar/fixture/stalling_proxy.hpp"
#include "sidecar/mail/send_journal.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using sidecar::mail::SendJournal;
using sidecar::testing::MailServers;

// The file names of a user's messages in a Maildir folder ("" = INBOX): their flags follow ":2,".
std::vector<std::string> names_in(const MailServers& servers, const std::string& user,
                                  const std::string& folder) {
    auto base = servers.root() / "mail" / user / "Maildir";
    // INBOX is the Maildir itself, while any other folder is a subdirectory with a dot before its
    // name, such as ".Sent".
    if (!folder.empty())
        base /= "." + folder;
    std::vector<std::string> out;
    // A message lies in "new" until a mail session takes it up and moves it to "cur", so both are
    // read. A folder that does not exist yet gives an empty list, not an error.
    for (const char* sub : {"new", "cur"})
        if (std::filesystem::is_directory(base / sub))
            for (const auto& f : std::filesystem::directory_iterator(base / sub))
                out.push_back(f.path().string());
    return out;
}

std::size_t files_in(const MailServers& servers, const std::string& user,
                     const std::string& folder) {
    return names_in(servers, user, folder).size();
}

std::string read_file(const std::string& path) {
    // Binary mode keeps line ends as they are stored. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A line of /proc/<pid>/status in KiB: "VmHWM" the highest resident size reached, "VmRSS" now.
long status_kib(pid_t pid, const std::string& field) {
    // A line looks like "VmRSS:   5120 kB": the prefix test finds the field, and stol skips the
    // blanks and stops at the unit, giving 5120. The result is -1 if the process is gone or has no
    // such line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::string base64(const std::string& bytes) {
    // The length sodium reports includes a closing zero byte, which pop_back() removes below.
    // Three bytes need 5: four characters and the zero.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// The bytes of the attachment named `name` in the delivered message `file`.
std::string delivered_attachment(const std::filesystem::path& file, const std::string& name) {
    const std::string text = read_file(file);
    // Looks for the name unquoted, directly after "filename=", in the headers of its part.
    const auto named = text.find("filename=" + name);
    if (named == std::string::npos)
        return {};
    // The part's data starts after the blank line that ends its headers. Either line ending may be
    // in the file, so both are searched for and the earlier one is taken. With CRLF alone the
    // result is the blank line itself, which does no harm because the loop below drops CR and LF.
    auto start = text.find("\n\n", named);
    const auto crlf = text.find("\r\n\r\n", named);
    start = std::min(start == std::string::npos ? crlf : start + 2,
                     crlf == std::string::npos ? start + 2 : crlf + 4);
    // The next boundary line ends the data. Standard base64 has no '-' in its alphabet, so this
    // cannot match inside the attachment.
    const auto end = text.find("\n--", start);
    std::string encoded;
    for (std::size_t i = start; i < end; ++i)
        if (text[i] != '\r' && text[i] != '\n')
            encoded += text[i];
    // Four characters give at most three bytes, and padding makes it fewer, so the buffer is cut
    // to `len` afterwards. For the 26 MiB attachment, 27262976 bytes become 36350636 characters;
    // the buffer is 27262977 bytes, one too many.
    std::string bytes(encoded.size() / 4 * 3, '\0');
    std::size_t len = 0;
    // No characters to ignore are named and no end pointer is passed, so anything that is not
    // base64 makes the decoding fail. That is why the line breaks were taken out first.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          encoded.data(), encoded.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    bytes.resize(len);
    return bytes;
}

// The one message in a user's folder ("" is INBOX).
std::filesystem::path only_file(const MailServers& servers, const std::string& user,
                                const std::string& folder) {
    const auto names = names_in(servers, user, folder);
    // With no message, or more than one, the path is empty; it then reads as empty text, and a
    // comparison with the expected attachment fails.
    return names.size() == 1 ? std::filesystem::path(names[0]) : std::filesystem::path();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test itself.
#define NEED_SUBMISSION()                                                                     \
    if (!MailServers::available() || !MailServers::submission_available())                    \
    GTEST_SKIP() << "dovecot, its submission service or msmtp-mta is not installed"

void add_alice_and_bob(MailServers& servers) {
    servers.add_user("alice@example.org", "alice-pw");
    servers.add_user("bob@example.org", "bob-pw");
}

// A data folder for a back end, empty.
std::filesystem::path fresh_data(const std::string& name) {
    // The process id keeps test runs at the same time apart. Removing first clears what an earlier
    // process with the same id left behind, since a failed ASSERT returns before the test's own
    // clean-up.
    auto data = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    return data;
}

struct Backend : sidecar::testing::SidecarBackend {
    explicit Backend(const std::filesystem::path& data) : SidecarBackend(SIDECAR_API_PATH, data) {}
    // A sign-in of alice whose mail is read through `imap_port`; its bearer header.
    httplib::Headers sign_in(const MailServers& servers, int imap_port) const {
        // Only the reading of mail goes through the port passed in; sending goes straight to the
        // submission service, so a test can stall one without the other.
        const json login = {{"email", "alice@example.org"},
                            {"password", "alice-pw"},
                            {"provider", "other"},
                            {"imap_server", "127.0.0.1"},
                            {"imap_port", imap_port},
                            {"smtp_server", "127.0.0.1"},
                            {"smtp_port", servers.submission_port()},
                            {"smtp_starttls", true},
                            {"allow_untrusted_loopback", true},
                            {"replace_servers", true}};
        auto r = client().Post("/api/sidecar/auth/login", login.dump(), "application/json");
        // A failed sign-in gives empty headers, which the tests check before going on.
        if (!r || r->status != 200)
            return {};
        return {{"Authorization", "Bearer " + json::parse(r->body)["token"].get<std::string>()}};
    }
};

TEST(SendOnceProcess, KilledOnceTheRelayTookItTheRepeatDeliversOneCopyAndFilesOne) {
    NEED_SUBMISSION();
    MailServers servers;
    add_alice_and_bob(servers);
    ASSERT_TRUE(servers.start());
    const auto data = fresh_data("sidecar-send-once");
    const std::string id = "<9f86d081884c7d659a2feaa0c55ad015@example.org>";
    const json mail = {{"to", "bob@example.org"},
                       {"subject", "Sent once"},
                       {"body", "one copy"},
                       {"message_id", id}};

    {
        // Alice's mail is read through a relay that goes silent once she is signed in: the
        // copy for Sent cannot be made, so the back end is still at it when it is killed.
        sidecar::testing::StallingProxy imap(servers.imaps_port());
        Backend first(data);
        ASSERT_TRUE(first.ready());
        const auto alice = first.sign_in(servers, imap.port());
        ASSERT_FALSE(alice.empty());
        // Frozen only now, because signing in needs the relay to pass traffic.
        imap.freeze();
        std::atomic<bool> answered = false;
        std::thread sending([&] {
            (void)first.client().Post("/api/imap/send", alice, mail.dump(), "application/json");
            answered = true;
        });
        // The test opens the same journal file the back end writes, to see from outside when the
        // relay's acceptance has been noted. The account key is the provider and the e-mail
        // address joined by a colon.
        SendJournal journal(data / "send-journal.sqlite3");
        auto noted = journal.state("other:alice@example.org", id);
        // Also stops once the request is answered, so a back end that finishes without noting
        // Accepted fails the check below instead of keeping the loop going for good.
        for (; noted != SendJournal::State::Accepted && !answered;
             noted = journal.state("other:alice@example.org", id))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The kill comes before the join: the request is stuck behind the frozen relay, and
        // cutting the connection is what lets the sending thread finish.
        first.kill();
        sending.join();
        // Checked only after the join, because a failing ASSERT returns at once and would destroy
        // a thread that is still joinable.
        ASSERT_EQ(noted, SendJournal::State::Accepted);
    }
    // The state the repeat has to start from: bob has his message, and alice's copy is not filed
    // yet.
    ASSERT_EQ(files_in(servers, "bob@example.org", ""), 1u);
    ASSERT_EQ(files_in(servers, "alice@example.org", "Sent"), 0u);

    Backend second(data);
    ASSERT_TRUE(second.ready());
    // Signs in at the server's own port, as the relay went away with the block above.
    const auto alice = second.sign_in(servers, servers.imaps_port());
    ASSERT_FALSE(alice.empty());
    // The first repeat has the missing copy in Sent to make up; the second finds nothing left to
    // do and must still be answered with 200.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = second.client().Post("/api/imap/send", alice, mail.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "attempt " << attempt << ": " << r->body;
    }
    EXPECT_EQ(files_in(servers, "bob@example.org", ""), 1u);
    EXPECT_EQ(files_in(servers, "alice@example.org", "Sent"), 1u);

    EXPECT_EQ(second.stop(), 0);
    std::filesystem::remove_all(data);
}


// The one message delivered to bob since `before` messages were there.
std::string newest_for_bob(const MailServers& servers, std::size_t before) {
    auto names = names_in(servers, "bob@example.org", "");
    // Any count other than one new message gives an empty string, so a lost or doubled delivery
    // shows up in the caller's checks.
    if (names.size() != before + 1)
        return {};
    // Ordered by the time of writing, since the paths differ in "new" and "cur" and do not sort by
    // delivery.
    std::ranges::sort(names, {}, [](const std::string& n) {
        return std::filesystem::last_write_time(n);
    });
    return read_file(names.back());
}

// A reply, a forward and a reply saved as a draft and sent from it, as the relay delivered them,
// and what the original carries afterwards.
TEST(AnsweringProcess, RepliesThreadAndTheOriginalIsMarked) {
    NEED_SUBMISSION();
    MailServers servers;
    add_alice_and_bob(servers);
    // The original is itself a reply in a longer thread, and its References header is folded over
    // two lines, so the answer has to join the lines before adding to them.
    servers.seed("alice@example.org", "",
                 "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Plan\r\n"
                 "Date: Mon, 2 Nov 2026 10:00:00 +0000\r\nMessage-ID: <plan-2@example.org>\r\n"
                 "In-Reply-To: <plan-1@example.org>\r\n"
                 "References: <plan-0@example.org>\r\n <plan-1@example.org>\r\n\r\nShall we?\r\n");
    ASSERT_TRUE(servers.start());
    const auto data = fresh_data("sidecar-answering");
    Backend backend(data);
    ASSERT_TRUE(backend.ready());
    const auto alice = backend.sign_in(servers, servers.imaps_port());
    ASSERT_FALSE(alice.empty());
    auto listed = backend.client().Get("/api/imap/inbox", alice);
    ASSERT_TRUE(listed && listed->status == 200);
    const std::string original = json::parse(listed->body)["messages"][0]["id"];
    // Uses EXPECT because ASSERT cannot return from a lambda that gives back a value. After a
    // failure the result is a null json.
    const auto post = [&](const char* path, json body) {
        auto r = backend.client().Post(path, alice, body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
        return r && r->status == 200 ? json::parse(r->body) : json();
    };
    const std::string threaded = "In-Reply-To: <plan-2@example.org>";
    // What a reply has to list: the original's own References, then the original's Message-ID at
    // the end.
    const std::string chain = "<plan-0@example.org> <plan-1@example.org> <plan-2@example.org>";

    post("/api/imap/send", {{"to", "bob@example.org"}, {"subject", "Re: Plan"}, {"body", "Yes."},
                            {"answers_id", original}, {"answer", "reply"}});
    const std::string reply = newest_for_bob(servers, 0);
    EXPECT_NE(reply.find(threaded), std::string::npos) << reply;
    EXPECT_NE(reply.find("References: " + chain), std::string::npos) << reply;
    // Listed only after the send, because a Maildir flag is part of the file name and setting it
    // renames the file. A name ending in ":2,RS" has R, replied to, and S, seen.
    auto inbox = names_in(servers, "alice@example.org", "");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].substr(inbox[0].rfind(":2,")).find('R'), std::string::npos) << inbox[0];

    post("/api/imap/send", {{"to", "bob@example.org"}, {"subject", "Fwd: Plan"}, {"body", "FYI"},
                            {"answers_id", original}, {"answer", "forward"}});
    const std::string forward = newest_for_bob(servers, 1);
    // Needed before the next check: an empty text has no In-Reply-To either and would pass it.
    EXPECT_FALSE(forward.empty());
    EXPECT_EQ(forward.find("In-Reply-To:"), std::string::npos) << forward;
    // Dovecot keeps the names of a folder's keywords in this file, and the message's file name
    // carries just a letter for each. So the keyword is looked for here and not in the name.
    const std::string keywords =
        read_file((servers.root() / "mail/alice@example.org/Maildir/dovecot-keywords").string());
    EXPECT_NE(keywords.find("$Forwarded"), std::string::npos) << keywords;

    // A draft of a reply, opened again and sent: the page names only the draft.
    const json saved = post("/api/imap/drafts/save", {{"to", "bob@example.org"},
                                                      {"subject", "Re: Plan"},
                                                      {"body", "Draft"},
                                                      {"answers_id", original},
                                                      {"answer", "reply"}});
    // Has to hold before `saved["draft_id"]` is used below: `saved` is const, and reading a
    // missing key of a const json is undefined.
    ASSERT_TRUE(saved.contains("draft_id"));
    const auto drafts = names_in(servers, "alice@example.org", "Drafts");
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_NE(read_file(drafts[0]).find(threaded), std::string::npos);
    // No answers_id is sent here, so the threading headers checked next can only come from what
    // was stored with the draft.
    post("/api/imap/send", {{"to", "bob@example.org"}, {"subject", "Re: Plan"}, {"body", "Sent."},
                            {"draft_id", saved["draft_id"]}});
    const std::string from_draft = newest_for_bob(servers, 2);
    EXPECT_NE(from_draft.find(threaded), std::string::npos) << from_draft;
    EXPECT_NE(from_draft.find("References: " + chain), std::string::npos) << from_draft;
    // Whatever the draft carries for its own use, this header must not be in the message bob
    // receives.
    EXPECT_EQ(from_draft.find("X-Corvella-Answers"), std::string::npos) << from_draft;

    EXPECT_EQ(backend.stop(), 0);
    std::filesystem::remove_all(data);
}

// A message with one 26 MiB attachment goes out and into Sent with the back end never holding
// it several times over: its body and the attachment are read to disk as they arrive, and the
// message is written once. What arrives is the attachment, byte for byte.
TEST(SendOnceProcess, ALargeAttachmentGoesOutWholeWithinThreeTimesItsSizeInMemory) {
    NEED_SUBMISSION();
    MailServers servers;
    add_alice_and_bob(servers);
    ASSERT_TRUE(servers.start());
    const auto data = fresh_data("sidecar-send-large");
    Backend backend(data);
    ASSERT_TRUE(backend.ready());
    const auto alice = backend.sign_in(servers, servers.imaps_port());
    ASSERT_FALSE(alice.empty());

    const std::size_t size = 26u << 20;
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on each run. The size is a multiple of 8, so the loop
    // fills the buffer to its last byte.
    std::mt19937_64 random(26);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = random();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    // The body and its base64 text live in the test's own process. The memory figures below are
    // read for the back end's process id, so they do not include them.
    const std::string body =
        json{{"to", "bob@example.org"},
             {"subject", "The survey"},
             {"body", "Here it is."},
             {"message_id", "<5b1e0c27a3f84d2a9c6e@example.org>"},
             {"attachments", json::array({{{"filename", "survey.bin"},
                                            {"mime_type", "application/octet-stream"},
                                            {"data", base64(bytes)}}})}}
            .dump();
    const long before = status_kib(backend.child.pid, "VmRSS");
    auto r = backend.client().Post("/api/imap/send", alice, body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // VmHWM is the highest point since the process started, so it takes in start-up and sign-in as
    // well as the send.
    const long peak = status_kib(backend.child.pid, "VmHWM");
    const long after = status_kib(backend.child.pid, "VmRSS");
    RecordProperty("peak_kib", std::to_string(peak));
    RecordProperty("before_kib", std::to_string(before));
    RecordProperty("after_kib", std::to_string(after));
#ifndef CORVELLA_SANITIZED // AddressSanitizer's shadow and quarantine are most of it there
    // The limit is for the whole process, not for the growth: 3 * 26624 = 79872 KiB. The second
    // check allows half the attachment, 13312 KiB, to remain after the answer.
    EXPECT_LT(peak, 3 * static_cast<long>(size >> 10))
        << "peak " << peak << " KiB; " << before << " KiB before the send";
    EXPECT_LT(after - before, static_cast<long>(size >> 10) / 2) << "the message's memory was kept";
#endif

    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 26 MiB strings on a mismatch.
    EXPECT_TRUE(delivered_attachment(only_file(servers, "bob@example.org", ""), "survey.bin") ==
                bytes)
        << "the delivered attachment differs";
    EXPECT_TRUE(delivered_attachment(only_file(servers, "alice@example.org", "Sent"),
                                     "survey.bin") == bytes)
        << "the copy in Sent differs";

    // Stopped before the data folder is removed, so the back end is no longer using the files in
    // it.
    EXPECT_EQ(backend.stop(), 0);
    std::filesystem::remove_all(data);
}

} // namespace
