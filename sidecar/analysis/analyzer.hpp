#pragma once
// One file turned into words: what kind it is, its description, summary and transcript, made on
// this machine, or by the configured model service with this machine's result as the fallback.
#include "sidecar/analysis/model_service.hpp"
#include "sidecar/analysis/readers.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace sidecar::analysis {

struct Input {
    std::string bytes;
    std::string mime_type; // as the message or the web server declares it; may be wrong
    std::string filename;
};

enum class Kind { Pdf, Office, Html, PlainText, Picture, Svg, Audio, Unknown };

// What the bytes are: their first bytes decide where they tell, then the type, then the name.
Kind kind_of(const Input& input);

struct Result {
    std::string kind; // "document", "text", "picture", "audio" or "unsupported"
    std::string mime_type;
    bool supported = true;
    std::string description, summary, transcript;
    std::vector<std::string> warnings;
    std::string engine = "embedded"; // or "model" when the model service gave any of it
    // False when a failure that may pass (the model service down) shaped it: not cached.
    bool lasting = true;

    nlohmann::json to_json() const;
    static Result from_json(const nlohmann::json& j);
};

// On this machine alone.
Result analyze_embedded(const Input& input, const Limits& limits, Clock::time_point deadline);
// With the model service where one is configured; each of its failures falls back to this
// machine's result and adds a warning.
Result analyze(const Input& input, const Limits& limits, const ModelConfig& model, Clock::time_point deadline);

} // namespace sidecar::analysis
