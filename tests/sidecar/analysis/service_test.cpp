// The analysis service: results kept per account, folder, message and part; one job per part;
// the allowance per minute; and the model service's road against a loopback stand-in, with
// this machine's result when it fails.
#include "sidecar/analysis/service.hpp"
#include "sidecar/analysis/text.hpp"
#include "sidecar/fixture/analysis_files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

using namespace sidecar::analysis;
namespace fx = sidecar::testing;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A directory of its own for each test's database. The process id keeps parallel runs apart, as an
// unseeded `rand` gives each process the same numbers; `rand` separates directories within one
// process. Declare it before the service: locals are destroyed in reverse order, so the service
// lets go of the file before the directory is removed.
struct TempDb {
    fs::path dir = fs::temp_directory_path() / ("analysis-service-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(std::rand()));
    TempDb() { fs::create_directories(dir); }
    ~TempDb() { fs::remove_all(dir); }
    fs::path file() const { return dir / "sidecar.sqlite3"; }
};

std::string lower_copy(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Makes a fetch that hands over fixed text. It returns a copy of the text, so it can be called
// more than once; a counter passed in must outlive the fetch.
Fetch text_file(std::string text, std::atomic<int>* calls = nullptr) {
    return [text = std::move(text), calls]() -> std::expected<Input, Failure> {
        if (calls) ++*calls;
        return Input{text, "text/plain", "note.txt"};
    };
}

// Starts the job and waits for it. A refusal by the allowance is turned into a failure with status
// 429, so callers handle one kind of result and can still tell it from a failure of the fetch.
Outcome run(Service& s, const PartKey& key, Fetch fetch) {
    auto job = s.analyze(key, std::move(fetch));
    if (!job) return std::unexpected(Failure{429, "limited"});
    return job->get();
}

TEST(AnalysisService, ResultsAreKeptPerAccountFolderMessageAndPart) {
    TempDb db;
    auto s = Service::open({}, db.file());
    const PartKey ann{"other:ann@example.org", "inbox", "m1", "attachment:2"};
    // The same folder, message id and part in another inbox, and other folders and parts.
    const PartKey bob{"other:bob@example.org", "inbox", "m1", "attachment:2"};
    const PartKey ann_sent{"other:ann@example.org", "sent", "m1", "attachment:2"};
    const PartKey ann_other{"other:ann@example.org", "inbox", "m1", "attachment:3"};
    // Fields whose joined texts would be equal without their lengths.
    const PartKey shifted{"other:ann@example.org", "inboxm", "1", "attachment:2"};
    ASSERT_TRUE(run(*s, ann, text_file("Ann's file is about the garden.")));
    ASSERT_TRUE(run(*s, bob, text_file("Bob's file is about the boat.")));
    ASSERT_TRUE(s->cached(ann));
    EXPECT_NE(s->cached(ann)->transcript.find("garden"), std::string::npos);
    EXPECT_NE(s->cached(bob)->transcript.find("boat"), std::string::npos);
    // Each of these differs from Ann's stored key in folder, part, or where the fields divide. In
    // the last, "inbox" + "m1" and "inboxm" + "1" both run together as "inboxm1", and it must
    // still miss.
    for (const auto& k : {ann_sent, ann_other, shifted}) EXPECT_FALSE(s->cached(k)) << k.folder << k.part;

    // Signing Ann out removes hers only; the purge removes all.
    ASSERT_TRUE(s->forget(ann.owner));
    EXPECT_FALSE(s->cached(ann));
    EXPECT_TRUE(s->cached(bob));
    ASSERT_TRUE(s->forget_all());
    EXPECT_FALSE(s->cached(bob));

    // Kept across a restart, and only for accounts still signed in then.
    ASSERT_TRUE(run(*s, ann, text_file("Ann's file.")));
    ASSERT_TRUE(run(*s, bob, text_file("Bob's file.")));
    // The old service is closed explicitly first. Assigning alone would open the new one on the
    // same file before the old one is destroyed.
    s.reset();
    s = Service::open({}, db.file());
    s->keep_only({bob.owner});
    EXPECT_FALSE(s->cached(ann));
    EXPECT_TRUE(s->cached(bob));

    // Another model service makes a new result rather than reuse this machine's.
    Settings with_model;
    // Nothing needs to listen at this address, since the test only looks up a stored result and
    // starts no analysis.
    with_model.model.base_url = "http://127.0.0.1:9/v1";
    with_model.model.text_model = "some-model";
    s.reset();
    s = Service::open(with_model, db.file());
    // Bob's result was found just before under the settings without a model, so the miss comes
    // from the changed settings.
    EXPECT_FALSE(s->cached(bob));
}

TEST(AnalysisService, OneJobPerPartAndAnAllowancePerMinute) {
    TempDb db;
    Settings settings;
    settings.max_per_minute = 2;
    auto s = Service::open(settings, db.file());
    // Atomic, as are the flag and its use below, because the fetch runs on another thread than the
    // test.
    std::atomic<int> calls = 0;
    std::atomic<bool> release = false;
    // Holds the first job open until the test sets `release`, so the second request is sure to
    // arrive while the first is unfinished. The flag must be set before waiting on either job, or
    // the wait would not end.
    auto slow = [&]() -> std::expected<Input, Failure> {
        ++calls;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Input{"A slow file about the harbour.", "text/plain", "slow.txt"};
    };
    const PartKey key{"other:ann@example.org", "inbox", "m1", "attachment:1"};
    auto first = s->analyze(key, slow);
    auto second = s->analyze(key, slow); // waits for the first; counts no second analysis
    ASSERT_TRUE(first && second);
    release = true;
    ASSERT_TRUE(first->get() && second->get());
    // Each result is read a second time here, so the handle must allow repeated `get` calls, which
    // a plain `std::future` does not.
    EXPECT_EQ(first->get()->transcript, second->get()->transcript);
    EXPECT_EQ(calls, 1);

    // With an allowance of 2, the first request used one and the one that joined it used none, so
    // this takes the second and the next is refused. Had the joined request counted, this one
    // would be refused already.
    EXPECT_TRUE(s->analyze({"other:ann@example.org", "inbox", "m2", "attachment:1"}, text_file("two")));
    EXPECT_FALSE(s->analyze({"other:ann@example.org", "inbox", "m3", "attachment:1"}, text_file("three")));

    // A failed download is the job's answer, and nothing is kept.
    settings.max_per_minute = 10;
    // The higher allowance leaves room for the next request, so its failure comes from the fetch
    // and not from the limit.
    auto t = Service::open(settings, db.file());
    const PartKey gone{"other:ann@example.org", "inbox", "m9", "attachment:1"};
    auto failed = run(*t, gone, []() -> std::expected<Input, Failure> {
        return std::unexpected(Failure{404, "Attachment not found"});
    });
    ASSERT_FALSE(failed);
    // The status of the fetch comes through unchanged; 429 here would mean that the job was never
    // started.
    EXPECT_EQ(failed.error().status, 404);
    EXPECT_FALSE(t->cached(gone));
}

// An OpenAI-compatible service on loopback that checks what a real one requires.
struct ModelStandIn {
    httplib::Server server;
    std::thread serving;
    int port = 0;
    // Set by the test and read on the server's thread. Any value but 200 is returned by both
    // endpoints in place of an answer, though only after the key has been accepted.
    std::atomic<int> status = 200;
    std::atomic<int> calls = 0;
    // A plain string written on the server's thread, so read it only after the call that caused
    // the request has returned.
    std::string last_user_text;
    ModelStandIn() {
        // Writes the 401 answer itself when the key is wrong, so a handler only has to return. The
        // handlers hold it by copy because it is local to the constructor, which ends before any
        // request is served.
        auto authorised = [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") == "Bearer test-key") return true;
            res.status = 401;
            res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
            return false;
        };
        server.Post("/v1/chat/completions", [this, authorised](const httplib::Request& req, httplib::Response& res) {
            ++calls;
            if (!authorised(req, res)) return;
            if (status != 200) {
                res.status = status;
                return;
            }
            auto body = json::parse(req.body, nullptr, false);
            const std::string model = body.value("model", "");
            // The last message is the user's, and earlier ones do not matter here. Its content is
            // a string for text and an array of parts for a picture.
            const json& user = body["messages"].back()["content"];
            std::string answer;
            // The model's name and the shape of the content must agree: plain text for the text
            // model, or an array whose second part is a PNG in a data URL for the vision model.
            // Any other pairing gets 400, so a request sent to the wrong model shows up as a
            // failure.
            if (model == "text-1" && user.is_string()) {
                last_user_text = user.get<std::string>();
                answer = "The council repairs the bridge in March; comments are welcome until February.";
            } else if (model == "vision-1" && user.is_array() && user[1]["type"] == "image_url" &&
                       user[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBOR")) {
                answer = "A delivery notice saying the parcel arrives on Tuesday morning.";
            } else {
                res.status = 400;
                return;
            }
            res.set_content(json{{"choices", {{{"message", {{"role", "assistant"}, {"content", answer}}}}}}}.dump(),
                            "application/json");
        });
        server.Post("/v1/audio/transcriptions", [this, authorised](const httplib::Request& req, httplib::Response& res) {
            ++calls;
            if (!authorised(req, res)) return;
            if (status != 200) {
                res.status = status;
                return;
            }
            // The upload must be a multipart form with both a file and the speech model's name,
            // and the file must begin as a WAV does, with RIFF.
            if (!req.has_file("file") || !req.has_file("model") || req.get_file_value("model").content != "speech-1" ||
                !req.get_file_value("file").content.starts_with("RIFF")) {
                res.status = 400;
                return;
            }
            res.set_content(R"({"text":"Please call me back tomorrow morning."})", "application/json");
        });
        // Binding happens here and not on the serving thread, so the port is known as soon as the
        // constructor returns and `config` can use it.
        port = server.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { server.listen_after_bind(); });
    }
    ~ModelStandIn() {
        // `stop` makes the serving thread's loop return; only then can `join` finish. Destroying a
        // thread that was not joined would end the program.
        server.stop();
        serving.join();
    }
    ModelConfig config() const {
        ModelConfig c;
        // The trailing slash is deliberate. The routes are registered with single slashes, so the
        // client must not produce a double one when it appends its path.
        c.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/";
        c.api_key = "test-key";
        c.text_model = "text-1";
        c.vision_model = "vision-1";
        c.speech_model = "speech-1";
        c.timeout_ms = 10'000;
        return c;
    }
};

TEST(AnalysisService, TheModelServiceWritesSummariesDescriptionsAndTranscripts) {
    ModelStandIn model;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const Input pdf{fx::text_pdf({{"The council will repair the bridge on Mill Street in March.",
                                   "Residents may send comments until the end of February."}}),
                    "application/pdf", "letter.pdf"};
    auto doc = analyze(pdf, Limits{}, model.config(), deadline);
    EXPECT_EQ(doc.engine, "model");
    EXPECT_EQ(doc.summary, "The council repairs the bridge in March; comments are welcome until February.");
    // Only the summary is taken from the service. The next check shows that this same text was
    // what the service was given to work from.
    EXPECT_NE(doc.transcript.find("Mill Street"), std::string::npos); // the document's own text
    EXPECT_NE(model.last_user_text.find("Mill Street"), std::string::npos);
    EXPECT_TRUE(doc.lasting);
    EXPECT_TRUE(doc.warnings.empty());

    auto pic = analyze({fx::text_png({"Your parcel arrives on Tuesday"}), "image/png", "notice.png"}, Limits{},
                       model.config(), deadline);
    EXPECT_EQ(pic.description, "A delivery notice saying the parcel arrives on Tuesday morning.");
    EXPECT_NE(lower_copy(pic.transcript).find("parcel"), std::string::npos) << pic.transcript;

    const std::string wav = fx::spoken_wav("please call me back");
    // Without a speech synthesiser only this part is left out. Skipping the whole test would also
    // hide the results of the checks above.
    if (!wav.empty()) {
        auto audio = analyze({wav, "audio/wav", "call me.wav"}, Limits{}, model.config(), deadline);
        // The spoken sentence has no "tomorrow morning", so this text can only have come from the
        // service.
        EXPECT_EQ(audio.transcript, "Please call me back tomorrow morning.");
        EXPECT_EQ(audio.engine, "model");
    }
}

TEST(AnalysisService, AFailingModelServiceFallsBackWithAWarning) {
    ModelStandIn model;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    const Input text{"The council will repair the bridge on Mill Street in March. Residents may send comments "
                     "until the end of February. The work takes four weeks. Traffic goes by Station Road. "
                     "Buses keep their stops.",
                     "text/plain", "letter.txt"};
    // An empty `base` keeps the local server's own address; otherwise it replaces it. `key` is
    // sent in place of the right one.
    struct Case {
        const char* name;
        int status;
        std::string key;
        std::string base;
        const char* warning;
    };
    const Case cases[] = {
        {"server error", 500, "test-key", "", "The AI service answered with an error (HTTP 500)."},
        {"wrong key", 200, "wrong-key", "", "The AI service refused the key it was given (HTTP 401)."},
        {"nothing listening", 200, "test-key", "http://127.0.0.1:9/v1", "The AI service could not be reached."},
    };
    for (const auto& c : cases) {
        // The server is shared by all cases, so its status is set anew for each, while `config`
        // returns a fresh copy that carries no key or address over from the case before.
        model.status = c.status;
        auto config = model.config();
        config.api_key = c.key;
        if (!c.base.empty()) config.base_url = c.base;
        auto r = analyze(text, Limits{}, config, deadline);
        EXPECT_EQ(r.engine, "embedded") << c.name;
        EXPECT_TRUE(r.summary.starts_with(kExtractLead)) << c.name;
        EXPECT_FALSE(r.lasting) << c.name; // not kept: the service may answer next time
        ASSERT_EQ(r.warnings.size(), 1u) << c.name;
        // The warning joins two parts: what went wrong with the service, and what was made locally
        // in its place. It must be the only one.
        EXPECT_EQ(r.warnings[0], std::string(c.warning) + " The summary was made on this device instead.") << c.name;
        // The key must not appear in text shown to the user, whichever way the request failed.
        EXPECT_EQ(r.warnings[0].find(c.key), std::string::npos) << c.name;
    }
    // The key is right this time, so the request passes that check and gets the 503.
    model.status = 503;
    auto pic = analyze({fx::text_png({"Parcel notice"}), "image/png", "notice.png"}, Limits{}, model.config(), deadline);
    EXPECT_TRUE(pic.description.starts_with("PNG picture, ")) << pic.description;
    ASSERT_EQ(pic.warnings.size(), 1u);
    // The second sentence names what was replaced: a description for a picture, where the text
    // cases above say summary.
    EXPECT_EQ(pic.warnings[0],
              "The AI service answered with an error (HTTP 503). The description was made on this device instead.");
}

} // namespace
