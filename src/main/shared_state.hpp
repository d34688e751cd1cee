#pragma once
// The shell's shared state, one value per type, each behind its own lock.
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvella {

struct SidecarChild;      // the running back end: process and its standard-input writer
struct SupportRecording;  // an active support recording; nothing creates one here

struct SidecarProcessState {
    std::shared_ptr<SidecarChild> child;
};

struct SupportRecordingState {
    std::shared_ptr<SupportRecording> recording;
};

struct StartupHintState {
    bool ready = false;
    bool has_credentials = false;
};

// The "session" secure-store document as read once at launch.
struct SessionNotLoaded {};
struct SessionAbsent {};
struct SessionStoreCache {
    std::variant<SessionNotLoaded, SessionAbsent, std::string> value = SessionNotLoaded{};
};

} // namespace corvella
