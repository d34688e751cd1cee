/*
 * Turns the page's JSON into a ClientConfig, or into the first error text found, without touching
 * the network. parse_client_config takes the fields in order, and the method must come before the
 * data, because whether a body is accepted depends on the normalised method. Headers go through
 * parse_headers and the two numbers through count, which supplies defaults for absent or null
 * values. The URL is only checked to be a string here; its syntax and scope are left to the
 * caller.
 */
#include "client_config.hpp"

#include "velun/core/args.hpp"
#include "velun/plugins/fs/base64.hpp"

#include <algorithm>
#include <cctype>

namespace velun::http {

namespace {

using json = nlohmann::json;
using Failure = std::unexpected<std::string>;
constexpr std::string_view command = "fetch";

// Accepts the characters HTTP allows in a method or header name. An empty string, a space or a
// colon fails, so a name cannot run into its value. The lambda takes unsigned char because isalnum
// is undefined for negative values.
bool is_token(std::string_view s) {
    if (s.empty())
        return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    return out;
}

// Headers whose value the client itself must decide, or a request could be
// cut into two.
constexpr std::string_view client_owned[] = {"host",       "content-length", "transfer-encoding",
                                             "connection", "keep-alive",     "upgrade",
                                             "te",         "trailer",        "expect"};

// Prefixes the key, so a wrong url is reported under "clientConfig.url".
Failure bad(std::string_view key, std::string detail) {
    return Failure(
        invalid_args_text(command, std::string("clientConfig.") + std::string(key), detail));
}

std::expected<HeaderList, std::string> parse_headers(const json& value) {
    HeaderList out;
    if (value.is_null())
        return out;
    if (!value.is_array())
        return bad("headers", json_type_mismatch(value, "a list of [name, value] pairs"));
    for (const auto& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            return bad("headers", "every header must be a [name, value] pair of strings");
        std::string name = pair[0].get<std::string>();
        std::string text = pair[1].get<std::string>();
        // Names are not secret and may be shown; values may be credentials and never are.
        if (name.find_first_of("\r\n") != std::string::npos)
            return Failure("header name " + json(name).dump() + " contains CR or LF");
        // Names with CR or LF would fail here as well; the test above only gives them a clearer
        // message.
        if (!is_token(name))
            return Failure("invalid header name " + json(name).dump());
        // The explicit length 3 keeps the NUL in the set; a plain C string would end before it.
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return Failure("the value of header \"" + name + "\" contains CR, LF or NUL");
        for (auto owned : client_owned)
            if (same_name(name, owned))
                return Failure("header \"" + name +
                               "\" is set by the HTTP client and cannot be given");
        // Trims blanks at both ends: for "  a b " the first kept index is 2 and the last 4, so 3
        // characters remain, "a b". A value of blanks alone becomes empty and is still kept as a
        // header.
        auto trimmed = text.find_first_not_of(" \t");
        text = trimmed == std::string::npos
                   ? ""
                   : text.substr(trimmed, text.find_last_not_of(" \t") - trimmed + 1);
        // Repeated names stay as separate entries in the order given.
        out.emplace_back(std::move(name), std::move(text));
    }
    return out;
}

// Reads an optional whole number. Null counts as absent, and a fraction is cut, so 2.9 gives 2.
// Negative numbers, integers beyond the signed 64-bit range and floats from 1e12 upwards are
// refused; the float bound also keeps the cast defined.
std::expected<std::uint64_t, std::string> count(const json& config, const char* key,
                                                std::uint64_t fallback) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null())
        return fallback;
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return it->get<std::uint64_t>();
    if (it->is_number_float() && it->get<double>() >= 0 && it->get<double>() < 1e12)
        return static_cast<std::uint64_t>(it->get<double>());
    return bad(key, json_type_mismatch(*it, "a non-negative number"));
}

} // namespace

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::expected<ClientConfig, std::string> parse_client_config(const json& args) {
    auto it = args.is_object() ? args.find("clientConfig") : args.end();
    if (!args.is_object() || it == args.end())
        return Failure(invalid_args_text(command, "clientConfig",
                                         "command fetch missing required key clientConfig"));
    const json& config = *it;
    if (!config.is_object())
        return Failure(
            invalid_args_text(command, "clientConfig", json_type_mismatch(config, "a map")));

    ClientConfig out;
    if (auto m = config.find("method"); m != config.end() && !m->is_null()) {
        if (!m->is_string())
            return bad("method", json_type_mismatch(*m, "a string"));
        std::string method = m->get<std::string>();
        if (!is_token(method))
            return Failure("invalid HTTP method " + json(method).dump());
        // The ban is tested on the capitals, so "trace" is refused like "TRACE". Only the six
        // names listed below are rewritten: "post" becomes "POST", while "patch" stays as typed,
        // since HTTP methods are case-sensitive.
        std::string up = upper(method);
        if (up == "CONNECT" || up == "TRACE" || up == "TRACK")
            return Failure("the HTTP method " + up + " is not allowed");
        for (auto known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"})
            if (up == known)
                method = up;
        out.method = method;
    }
    auto url = config.find("url");
    if (url == config.end() || !url->is_string())
        return bad("url", url == config.end() ? "missing required key url"
                                              : json_type_mismatch(*url, "a string"));
    out.url = url->get<std::string>();

    // A missing key yields null here, which parse_headers turns into an empty list.
    auto headers = parse_headers(config.value("headers", json()));
    if (!headers)
        return Failure(headers.error());
    out.headers = std::move(*headers);

    if (auto d = config.find("data"); d != config.end() && !d->is_null()) {
        if (!d->is_string())
            return bad("data", json_type_mismatch(*d, "base64 text"));
        auto bytes = base64_decode(d->get<std::string>());
        if (!bytes)
            return bad("data", bytes.error());
        // Data that decodes to nothing is tolerated for GET and HEAD, and body then stays unset.
        // For other methods an empty body is stored, which differs from no body at all.
        if (out.method == "GET" || out.method == "HEAD") {
            if (!bytes->empty())
                return Failure("a " + out.method + " request cannot have a body");
        } else {
            out.body = std::move(*bytes);
        }
    }
    auto timeout = count(config, "connectTimeout", 0);
    if (!timeout)
        return Failure(timeout.error());
    // Larger values are lowered, not refused: the ceiling is 24 hours in milliseconds, which also
    // fits a 32-bit long.
    out.connect_timeout_ms = static_cast<long>(std::min<std::uint64_t>(*timeout, 86'400'000));
    auto redirects = count(config, "maxRedirections", 20);
    if (!redirects)
        return Failure(redirects.error());
    // Asking for 200 gives 100; 0 is kept and turns following off.
    out.max_redirections = static_cast<unsigned>(std::min<std::uint64_t>(*redirects, 100));
    return out;
}

} // namespace velun::http
