#pragma once
// An OpenAI-compatible model service, where the user's build or environment configures one:
// summaries from its text model, picture descriptions from its vision model, transcripts from
// its speech model. The key goes only into the Authorization header; it is never logged and
// never part of an error text.
#include "sidecar/analysis/readers.hpp"

#include <expected>
#include <string>

namespace sidecar::analysis {

struct ModelConfig {
    std::string base_url; // "https://host/v1": the paths below are appended
    std::string api_key;
    std::string text_model, vision_model, speech_model;
    long timeout_ms = 30'000; // per call, and never past the analysis's deadline
    std::size_t max_text_bytes = 60'000; // of text sent for a summary
    std::size_t max_upload_bytes = 20u << 20; // of a picture or a recording sent

    bool text() const { return !base_url.empty() && !text_model.empty(); }
    bool vision() const { return !base_url.empty() && !vision_model.empty(); }
    bool speech() const { return !base_url.empty() && !speech_model.empty(); }
    // What a cached result was made with: a change of service or models asks again.
    std::string fingerprint() const;
};

// Why a call gave nothing: a sentence for `warnings`, without the address or the key.
using ModelReply = std::expected<std::string, std::string>;

ModelReply model_summary(const ModelConfig& config, const std::string& text, Clock::time_point deadline);
ModelReply model_picture_description(const ModelConfig& config, const std::string& bytes, const std::string& mime_type,
                                     Clock::time_point deadline);
ModelReply model_transcript(const ModelConfig& config, const std::string& bytes, const std::string& mime_type,
                            const std::string& filename, Clock::time_point deadline);

} // namespace sidecar::analysis
