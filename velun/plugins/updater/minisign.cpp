/*
 * Decodes minisign public key and signature documents and checks bytes against them with
 * libsodium. Both documents arrive as base64 of a text whose lines hold base64 again, so the
 * parsers decode, split into lines, decode the line they need and cut it at fixed offsets.
 * Checking goes from the key id to the signature over the data, then to the signature over the
 * trusted comment, so that comment may be believed only after a success.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace velun::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// sodium_init returns 1 when the library is already set up, which counts as ready. The static runs
// it once, even with several threads arriving together, and remembers a failure.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::expected<std::string, std::string> from_base64(std::string_view text) {
    // Room for the largest result: 56 characters give 42 bytes, and the buffer gets 45.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t size = 0;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character,
    // so the comparison with the end of the text is what refuses trailing rubbish.
    const char* end = nullptr;
    // White space is skipped so wrapped or indented base64 still reads.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("not valid base64"));
    out.resize(size);
    return out;
}

// The pieces point into the given text, which must outlive them. A final newline adds no empty
// line after it.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // npos + 1 wraps to 0, so going on here would add the last line for ever.
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Reads N bytes without looking at the length, so callers check the size first.
template <std::size_t N> void copy_into(std::array<unsigned char, N>& to, std::string_view from) {
    std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

} // namespace

std::string key_id_text(const KeyId& id) {
    std::string text;
    char buf[3];
    // Stored little-endian; minisign prints it as one number.
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02X", *it);
        text += buf;
    }
    return text;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_document) {
    auto bad = [](std::string_view why) {
        return std::unexpected("the updater is not configured with a valid public key: " +
                               std::string(why));
    };
    auto document = from_base64(base64_document);
    if (!document)
        return bad("it is " + document.error());
    auto lines = lines_of(*document);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
        return bad("it is not a minisign public key document");
    auto raw = from_base64(lines[1]);
    if (!raw)
        return bad("its key line is " + raw.error());
    // Two bytes of algorithm, eight of key id, then the 32-byte key: offsets 0, 2 and 10 below.
    if (raw->size() != 2 + 8 + 32)
        return bad("its key line has " + std::to_string(raw->size()) + " bytes instead of 42");
    if (!raw->starts_with("Ed"))
        return bad("it is not an Ed25519 key");
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view base64_document) {
    auto bad = [](std::string_view why) {
        return std::unexpected("Signature refused: " + std::string(why));
    };
    auto document = from_base64(base64_document);
    if (!document)
        return bad("the signature is " + document.error());
    auto lines = lines_of(*document);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix))
        return bad("it is not a minisign signature document");
    auto raw = from_base64(lines[1]);
    if (!raw || raw->size() != 2 + 8 + 64)
        return bad("its signature line is malformed");
    Signature sig;
    if (raw->starts_with("ED"))
        sig.prehashed = true;
    else if (!raw->starts_with("Ed"))
        return bad("it uses an unknown algorithm");
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    // Copied, as the line points into the local document. The prefix is dropped because the global
    // signature covers only the text after it.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = from_base64(lines[3]);
    if (!global || global->size() != 64)
        return bad("its global signature line is malformed");
    copy_into(sig.global_signature, *global);
    return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view data) {
    if (!sodium_ready())
        return std::unexpected(std::string("Signature check impossible: libsodium did not start"));
    // The id is only a label, compared first so that a wrong key gets its own message; the
    // signature checks below carry the proof.
    if (sig.key_id != key.key_id)
        return std::unexpected("Signature refused: it was made with the key " +
                               key_id_text(sig.key_id) + ", not with the trusted key " +
                               key_id_text(key.key_id));

    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long size = data.size();
    // With a prehash the signature covers the 64-byte digest instead of the data, so message and
    // size must change together.
    if (sig.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, size, nullptr, 0);
        message = digest.data();
        size = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0)
        return std::unexpected(
            std::string("Signature refused: the file does not match its signature"));

    // The second signed message is the 64 signature bytes followed by the comment, 77 bytes for a
    // 13-character one. This ties the comment to this very signature, so it cannot be moved to
    // another file's.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()),
                               sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected(
            std::string("Signature refused: the trusted comment does not match its signature"));
    return {};
}

std::expected<void, std::string> verify(std::string_view base64_public_key,
                                        std::string_view base64_signature, std::string_view data) {
    auto key = parse_public_key(base64_public_key);
    if (!key)
        return std::unexpected(key.error());
    auto sig = parse_signature(base64_signature);
    if (!sig)
        return std::unexpected(sig.error());
    return verify(*key, *sig, data);
}

} // namespace velun::updater
