#include "account_service/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <semaphore>
#include <vector>

namespace account_service {
namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ"; // 32, no 0/O/1/I

// Each hash takes 64 MiB: only a few at once, whatever the number of workers.
std::counting_semaphore<4> hashing{4};

struct Hashing {
    Hashing() { hashing.acquire(); }
    ~Hashing() { hashing.release(); }
};

std::string b64url(const unsigned char* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

OneTimeCode code_from(const std::string& sixteen) {
    OneTimeCode c;
    c.text = sixteen.substr(0, 4) + "-" + sixteen.substr(4, 4) + "-" + sixteen.substr(8, 4) + "-" +
             sixteen.substr(12, 4);
    c.lookup_hash = sha256_hex("lookup:" + sixteen.substr(0, 8));
    c.secret_hash = sha256_hex("code:" + sixteen);
    return c;
}

} // namespace

std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    return b64url(b.data(), b.size());
}

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    randombytes_buf(b.data(), b.size());
    std::string out(bytes * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), b.data(), b.size());
    out.pop_back();
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

OneTimeCode make_code() {
    std::string s(16, ' ');
    for (char& c : s)
        c = kCodeAlphabet[randombytes_uniform(static_cast<uint32_t>(kCodeAlphabet.size()))];
    return code_from(s);
}

std::optional<OneTimeCode> parse_code(std::string_view pasted) {
    std::string s;
    for (char c : pasted) {
        if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (kCodeAlphabet.find(c) == std::string_view::npos || s.size() >= 16)
            return std::nullopt;
        s.push_back(c);
    }
    if (s.size() != 16)
        return std::nullopt;
    return code_from(s);
}

std::optional<std::string> hash_password(const std::string& password) {
    Hashing slot;
    std::string out(crypto_pwhash_STRBYTES, '\0');
    if (crypto_pwhash_str(out.data(), password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

bool password_matches(const std::string& hash, const std::string& password) {
    Hashing slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

void spend_password_check(const std::string& password) {
    static const std::string dummy = [] {
        std::string out(crypto_pwhash_STRBYTES, '\0');
        const std::string pw = random_token(16);
        if (crypto_pwhash_str(out.data(), pw.data(), pw.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return std::string();
        return std::string(out.c_str());
    }();
    (void)password_matches(dummy, password);
}

} // namespace account_service
