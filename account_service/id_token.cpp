#include "account_service/id_token.hpp"

#include "account_service/secrets.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace account_service {
namespace {

using json = nlohmann::json;

// A key set is used this long before it is fetched again; an unknown key id fetches it again
// at most this often (a provider rotating its keys).
constexpr auto kKeysFresh = std::chrono::minutes(5);
constexpr auto kRefetchGap = std::chrono::seconds(30);
constexpr std::int64_t kClockSkew = 60;
constexpr std::size_t kMaxKeySet = 1u << 20;

bool loopback_http(const std::string& uri) {
    for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                          "http://localhost/", "http://[::1]:", "http://[::1]/"})
        if (uri.starts_with(p))
            return true;
    return false;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * n > kMaxKeySet)
        return 0;
    body->append(data, size * n);
    return size * n;
}

std::expected<std::string, std::string> fetch(const std::string& uri) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return std::unexpected(std::string("no HTTP client"));
    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, uri.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, loopback_http(uri) ? "http" : "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl.get());
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK)
        return std::unexpected(std::string("key set not fetched: ") + curl_easy_strerror(rc));
    if (status != 200)
        return std::unexpected("key set answered HTTP " + std::to_string(status));
    return body;
}

// An RSA public key from its JWK modulus and exponent, as DER SubjectPublicKeyInfo.
std::optional<std::string> rsa_der(const std::string& n64, const std::string& e64) {
    auto n = base64url_decode(n64), e = base64url_decode(e64);
    if (!n || !e || n->size() < 256) // below 2048 bits is not taken
        return std::nullopt;
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                       OSSL_PARAM_BLD_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()),
                  nullptr),
        BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()),
                  nullptr),
        BN_free);
    if (!bld || !bn_n || !bn_e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
        return std::nullopt;
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(
        OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return std::nullopt;
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    EVP_PKEY_free(key);
    if (len <= 0)
        return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool rs256_valid(const std::string& der, const std::string& signed_part,
                 const std::string& signature) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_part.data()),
                            signed_part.size()) == 1;
}

std::string lower_trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::expected<std::vector<Issuer>, std::string> read_issuers(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::unexpected("The issuers file " + path + " could not be read.");
    const json list = json::parse(in, nullptr, false);
    if (!list.is_array())
        return std::unexpected("The issuers file " + path + " is not a JSON list.");
    std::vector<Issuer> out;
    for (const auto& item : list) {
        Issuer i;
        if (!item.is_object() || !item.value("provider", json()).is_string() ||
            !item.value("issuer", json()).is_string() ||
            !item.value("jwks_uri", json()).is_string() ||
            !item.value("audiences", json()).is_array())
            return std::unexpected("Every entry of " + path +
                                   " needs provider, issuer, jwks_uri and audiences.");
        i.provider = item["provider"];
        i.issuer = item["issuer"];
        i.jwks_uri = item["jwks_uri"];
        for (const auto& a : item["audiences"])
            if (a.is_string())
                i.audiences.push_back(a);
        if (!i.jwks_uri.starts_with("https://") && !loopback_http(i.jwks_uri))
            return std::unexpected("The key set of " + i.provider +
                                   " must be fetched over HTTPS (plain HTTP only on loopback).");
        out.push_back(std::move(i));
    }
    return out;
}

std::expected<IdTokenVerifier::Keys, std::string> IdTokenVerifier::keys_for(const Issuer& issuer,
                                                                            bool refresh) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        auto it = cache_.find(issuer.jwks_uri);
        if (it != cache_.end() && now - it->second.fetched < (refresh ? kRefetchGap : kKeysFresh))
            return it->second;
    }
    auto body = fetch(issuer.jwks_uri);
    if (!body)
        return std::unexpected(body.error());
    const json set = json::parse(*body, nullptr, false);
    if (!set.is_object() || !set.value("keys", json()).is_array())
        return std::unexpected(std::string("key set is not a JWKS"));
    Keys keys;
    keys.fetched = now;
    for (const auto& k : set["keys"]) {
        if (!k.is_object() || k.value("kty", "") != "RSA" || !k.value("n", json()).is_string() ||
            !k.value("e", json()).is_string())
            continue;
        if (k.contains("use") && k.value("use", "") != "sig")
            continue;
        auto der = rsa_der(k["n"], k["e"]);
        if (!der)
            continue;
        if (k.value("kid", json()).is_string())
            keys.by_kid[k["kid"]] = *der;
        keys.all.push_back(*der);
    }
    std::lock_guard lock(mu_);
    cache_[issuer.jwks_uri] = keys;
    return keys;
}

std::expected<VerifiedAddress, std::string> IdTokenVerifier::verify(const std::string& provider,
                                                                    const std::string& id_token,
                                                                    std::int64_t now) {
    const auto issuer = std::ranges::find(issuers_, provider, &Issuer::provider);
    if (issuer == issuers_.end())
        return std::unexpected("no issuer is configured for provider " + provider);
    const auto d1 = id_token.find('.');
    const auto d2 = d1 == std::string::npos ? d1 : id_token.find('.', d1 + 1);
    if (d2 == std::string::npos || id_token.find('.', d2 + 1) != std::string::npos)
        return std::unexpected(std::string("not a signed token"));
    auto head_text = base64url_decode(std::string_view(id_token).substr(0, d1));
    auto claims_text = base64url_decode(std::string_view(id_token).substr(d1 + 1, d2 - d1 - 1));
    auto signature = base64url_decode(std::string_view(id_token).substr(d2 + 1));
    if (!head_text || !claims_text || !signature)
        return std::unexpected(std::string("token is not base64url"));
    const json head = json::parse(*head_text, nullptr, false);
    const json claims = json::parse(*claims_text, nullptr, false);
    if (!head.is_object() || !claims.is_object())
        return std::unexpected(std::string("token parts are not JSON objects"));
    if (head.value("alg", json()) != "RS256")
        return std::unexpected(std::string("token is not RS256"));
    const std::string kid = head.value("kid", json()).is_string() ? head["kid"].get<std::string>() : "";
    const std::string signed_part = id_token.substr(0, d2);

    bool valid = false;
    for (bool refresh : {false, true}) {
        auto keys = keys_for(*issuer, refresh);
        if (!keys)
            return std::unexpected(keys.error());
        if (!kid.empty()) {
            auto it = keys->by_kid.find(kid);
            if (it == keys->by_kid.end())
                continue; // perhaps a key newer than the cached set
            valid = rs256_valid(it->second, signed_part, *signature);
        } else {
            valid = std::ranges::any_of(keys->all, [&](const std::string& der) {
                return rs256_valid(der, signed_part, *signature);
            });
        }
        break;
    }
    if (!valid)
        return std::unexpected(std::string("signature does not verify"));

    if (claims.value("iss", json()) != issuer->issuer)
        return std::unexpected(std::string("wrong issuer"));
    const json aud = claims.value("aud", json());
    auto ours = [&](const json& a) {
        return a.is_string() && std::ranges::find(issuer->audiences, a.get<std::string>()) !=
                                    issuer->audiences.end();
    };
    if (!(ours(aud) || (aud.is_array() && std::ranges::any_of(aud, ours))))
        return std::unexpected(std::string("wrong audience"));
    const json exp = claims.value("exp", json());
    if (!exp.is_number() || exp.get<double>() + kClockSkew <= static_cast<double>(now))
        return std::unexpected(std::string("token expired"));
    if (const json nbf = claims.value("nbf", json());
        nbf.is_number() && nbf.get<double>() - kClockSkew > static_cast<double>(now))
        return std::unexpected(std::string("token not yet valid"));
    const json verified = claims.value("email_verified", json());
    if (!(verified == true || verified == "true"))
        return std::unexpected(std::string("address not verified by the provider"));
    const json email = claims.value("email", json());
    if (!email.is_string() || lower_trim(email).find('@') == std::string::npos)
        return std::unexpected(std::string("token names no address"));
    return VerifiedAddress{lower_trim(email), provider};
}

} // namespace account_service
