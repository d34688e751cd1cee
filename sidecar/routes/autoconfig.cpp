/*
 * Turns an e-mail address into IMAP and SMTP server settings. autoconfig_reply takes the domain,
 * looks in a built-in table, and only when that has no match fetches an XML entry over https from
 * the configured directory. parse_isp_entry feeds the entry to GLib's streaming parser, whose
 * three callbacks share one EntryReader, and then picks the first usable server for each
 * direction. The outcome is a JSON object whose ok field says whether settings or a message for
 * the user follow.
 */
#include "sidecar/routes/app.hpp"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace sidecar::routes {
namespace {

// Unused places in `domains` are null, so a reader must test each pointer before comparing.
// `starttls` describes SMTP only; false means TLS from the first byte.
struct Known {
    const char* domains[6];
    const char* imap_host;
    int imap_port;
    const char* smtp_host;
    int smtp_port;
    bool starttls;
};

// Domains must be written in lower case here, because the lookup lowers the user's domain and then
// compares exactly.
constexpr Known kKnown[] = {
    {{"gmail.com", "googlemail.com"}, "imap.gmail.com", 993, "smtp.gmail.com", 587, true},
    {{"outlook.com", "hotmail.com", "live.com", "msn.com"}, "outlook.office365.com", 993, "smtp.office365.com", 587, true},
    {{"yahoo.com", "ymail.com", "rocketmail.com"}, "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, false},
    {{"icloud.com", "me.com", "mac.com"}, "imap.mail.me.com", 993, "smtp.mail.me.com", 587, true},
    {{"proton.me", "protonmail.com", "pm.me"}, "127.0.0.1", 1143, "127.0.0.1", 1025, true},
    {{"aol.com"}, "imap.aol.com", 993, "smtp.aol.com", 465, false},
    {{"fastmail.com", "fastmail.fm"}, "imap.fastmail.com", 993, "smtp.fastmail.com", 465, false},
    {{"gmx.com", "gmx.net", "gmx.de"}, "imap.gmx.net", 993, "mail.gmx.net", 587, true},
    {{"zoho.com"}, "imap.zoho.com", 993, "smtp.zoho.com", 465, false},
};

constexpr const char* kBadAddress =
    "Enter a full e-mail address, like name@example.com, to look up its settings.";
constexpr const char* kUnknown = "Corvella does not know the mail servers for this domain yet. "
                                 "Enter the IMAP and SMTP server names your provider gives.";
constexpr const char* kUnreachable =
    "Corvella could not reach the directory of mail settings. Check your internet connection "
    "and try again, or enter the IMAP and SMTP server names your provider gives.";

nlohmann::json failure(const char* message) {
    return {{"ok", false}, {"message", message}};
}

std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The domain goes into a URL: ASCII letters, digits and hyphens in dot-separated labels only.
bool valid_domain(const std::string& d) {
    // The loop counts the length of the current label in `label`, 1 to 63 characters each. "a..b"
    // fails on an empty label, "-a.org" on a leading hyphen, and "a-.org" when the dot finds a
    // hyphen before it. The last label has no dot after it, so its final hyphen is checked at the
    // end.
    if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.')
        return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (c == '.') {
            if (label == 0 || d[i - 1] == '-')
                return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(c) && c != '-')
            return false;
        if (c == '-' && label == 0)
            return false;
        if (++label > 63)
            return false;
    }
    return d.back() != '-';
}

// One server element as read, with its text still unchecked; parse_isp_entry decides whether it
// can be used.
struct Candidate {
    std::string kind; // the type attribute: "imap", "smtp", ...
    bool outgoing = false;
    std::string hostname, port, socket;
};

// State shared by the parser callbacks. `stack` holds the names of the elements now open,
// outermost first, and its size is how the callbacks know their depth. `open` is set only while
// inside a server element.
struct EntryReader {
    std::vector<std::string> stack;
    bool provider = false;
    std::optional<Candidate> open;
    std::vector<Candidate> servers;
};

void on_start(GMarkupParseContext*, const gchar* name, const gchar** attr_names,
              const gchar** attr_values, gpointer data, GError** error) {
    auto* r = static_cast<EntryReader*>(data);
    const std::string n = name;
    // The root must be clientConfig. Setting the error makes GLib stop parsing, so an HTML page
    // served in place of an entry is refused at its first tag.
    if (r->stack.empty() && n != "clientConfig") {
        g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT,
                            "not an autoconfig entry");
        return;
    }
    if (n == "emailProvider" && r->stack.size() == 1)
        r->provider = true;
    // The new element is not on the stack yet, so size 2 means that it sits directly inside
    // clientConfig and emailProvider. Server elements anywhere else are ignored.
    if ((n == "incomingServer" || n == "outgoingServer") && r->stack.size() == 2 &&
        r->stack[1] == "emailProvider") {
        Candidate c;
        c.outgoing = n == "outgoingServer";
        for (int i = 0; attr_names[i]; ++i)
            if (std::strcmp(attr_names[i], "type") == 0)
                c.kind = lower(attr_values[i]);
        r->open = std::move(c);
    }
    r->stack.push_back(n);
}

void on_end(GMarkupParseContext*, const gchar* name, gpointer data, GError**) {
    auto* r = static_cast<EntryReader*>(data);
    if (!r->stack.empty())
        r->stack.pop_back();
    // The pop above comes first, so a closing server element sees the same depth of 2 as it did
    // when it opened. Only then is the candidate complete and moved to the list.
    if (r->open && r->stack.size() == 2 &&
        (std::strcmp(name, "incomingServer") == 0 || std::strcmp(name, "outgoingServer") == 0)) {
        r->servers.push_back(std::move(*r->open));
        r->open.reset();
    }
}

void on_text(GMarkupParseContext*, const gchar* text, gsize len, gpointer data, GError**) {
    auto* r = static_cast<EntryReader*>(data);
    // Depth 4 is clientConfig, emailProvider, the server and one field inside it. Text between the
    // fields arrives at depth 3 and is skipped.
    if (!r->open || r->stack.size() != 4)
        return;
    const std::string& field = r->stack.back();
    std::string* into = field == "hostname"     ? &r->open->hostname
                        : field == "port"       ? &r->open->port
                        : field == "socketType" ? &r->open->socket
                                                : nullptr;
    // A field's text can arrive in several pieces, for example around a comment, so it is
    // appended. Once a field holds 512 bytes, further pieces are dropped.
    if (into && into->size() < 512)
        into->append(text, len);
}

std::optional<std::string> usable_host(std::string host, const std::string& domain) {
    host = trim(host);
    // The 13 is the length of the placeholder: "imap.%EMAILDOMAIN%" becomes "imap.example.org". It
    // is filled in before the lowering below, which would change the text searched for. A
    // placeholder left over would fail valid_domain, as % is not allowed there.
    if (auto at = host.find("%EMAILDOMAIN%"); at != std::string::npos)
        host.replace(at, 13, domain);
    host = lower(host);
    if (!valid_domain(host))
        return std::nullopt;
    return host;
}

std::optional<int> usable_port(const std::string& text) {
    const std::string p = trim(text);
    // At most five digits, so std::stoi can neither overflow nor throw: the largest value it sees
    // is 99999, which the range check below refuses.
    if (p.empty() || p.size() > 5 ||
        !std::ranges::all_of(p, [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int v = std::stoi(p);
    if (v < 1 || v > 65535)
        return std::nullopt;
    return v;
}

// The fetch of one entry; `body` only when `status` is 200.
struct Fetched {
    enum class Outcome { Ok, NotFound, TooLarge, Failed } outcome = Outcome::Failed;
    std::string body;
};

// What on_body writes into: the caller's string, the most it may hold, and whether the reply went
// past that.
struct Sink {
    std::string* body;
    std::size_t cap;
    bool overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t len = size * n;
    // Checked before appending, so the body never grows beyond the cap. curl reports the abort as
    // a plain write error, and the flag is what lets fetch_entry tell it from a network failure.
    if (sink->body->size() + len > sink->cap) {
        sink->overflow = true;
        return 0; // aborts the transfer
    }
    sink->body->append(data, len);
    return len;
}

Fetched fetch_entry(const AutoconfigLookup& lookup, const std::string& domain) {
    // curl's global setup must run once, and server threads may arrive here at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Fetched out;
    CURL* curl = curl_easy_init();
    if (!curl)
        return out;
    std::string url = lookup.base_url;
    if (!url.empty() && url.back() != '/')
        url += '/';
    url += domain;
    // Points into `out`, so the body is filled in place while curl_easy_perform runs.
    Sink sink{&out.body, lookup.max_bytes};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, up to three, but each must stay on https too.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!lookup.ca_file.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, lookup.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, lookup.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, lookup.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // we run on server threads
    // Lets curl give up early when the server declares a larger size. A reply that declares none
    // is still stopped by on_body.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(lookup.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Corvella");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // Size comes first, because an overflow also makes `rc` an error and would otherwise count as
    // a failed connection. Statuses with no branch here, such as 503, keep the initial Failed.
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
        out.outcome = Fetched::Outcome::TooLarge;
    } else if (rc != CURLE_OK) {
        out.outcome = Fetched::Outcome::Failed;
    } else if (status == 200) {
        out.outcome = Fetched::Outcome::Ok;
    } else if (status >= 400 && status < 500) {
        out.outcome = Fetched::Outcome::NotFound;
    }
    if (out.outcome != Fetched::Outcome::Ok)
        out.body.clear();
    return out;
}

} // namespace

std::optional<nlohmann::json> parse_isp_entry(const std::string& xml, const std::string& domain) {
    EntryReader reader;
    GMarkupParser parser{on_start, on_end, on_text, nullptr, nullptr};
    GMarkupParseContext* ctx =
        g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &reader, nullptr);
    GError* error = nullptr;
    // The second call finds a document that ended too early, such as a truncated entry with
    // elements still open.
    bool ok =
        g_markup_parse_context_parse(ctx, xml.data(), static_cast<gssize>(xml.size()), &error) &&
        g_markup_parse_context_end_parse(ctx, &error);
    if (error)
        g_error_free(error);
    g_markup_parse_context_free(ctx);
    // Servers read before a syntax error are thrown away with the rest; a damaged entry is not
    // used in part.
    if (!ok || !reader.provider)
        return std::nullopt;

    std::optional<nlohmann::json> imap, smtp;
    // The entry's order decides: the first acceptable IMAP server and the first acceptable SMTP
    // server win. Other types, such as "pop3", match neither branch.
    for (const auto& c : reader.servers) {
        const std::string socket = lower(trim(c.socket));
        auto host = usable_host(c.hostname, domain);
        auto port = usable_port(c.port);
        if (!host || !port || (socket != "ssl" && socket != "starttls"))
            continue; // never a plain-text login
        if (!c.outgoing && c.kind == "imap" && !imap) {
            // Sign-in speaks STARTTLS to IMAP on port 143 only, implicit TLS elsewhere.
            if (socket == "starttls" && *port != 143)
                continue;
            imap = nlohmann::json{{"host", *host}, {"port", *port}};
        } else if (c.outgoing && c.kind == "smtp" && !smtp) {
            if (socket == "starttls" && *port == 465)
                continue; // 465 is always implicit TLS
            smtp = nlohmann::json{
                {"host", *host}, {"port", *port}, {"starttls", socket == "starttls"}};
        }
    }
    // Both directions are needed; an entry with only one usable server counts as none.
    if (!imap || !smtp)
        return std::nullopt;
    return nlohmann::json{{"ok", true},
                          {"imap_host", (*imap)["host"]},
                          {"imap_port", (*imap)["port"]},
                          {"smtp_host", (*smtp)["host"]},
                          {"smtp_port", (*smtp)["port"]},
                          {"smtp_starttls", (*smtp)["starttls"]}};
}

nlohmann::json autoconfig_reply(const std::string& email, const AutoconfigLookup& lookup) {
    // Searches from the end, so the domain is what follows the last @. The other two tests refuse
    // an empty local part and an empty domain.
    auto at = email.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email.size())
        return failure(kBadAddress);
    std::string domain = lower(email.substr(at + 1));
    for (const auto& k : kKnown)
        for (const char* d : k.domains)
            if (d && domain == d)
                return {{"ok", true}, {"imap_host", k.imap_host}, {"imap_port", k.imap_port}, {"smtp_host", k.smtp_host},
                        {"smtp_port", k.smtp_port}, {"smtp_starttls", k.starttls}};
    // Comes after the table but before the fetch, since only a fetched domain is put into a URL.
    if (!valid_domain(domain))
        return failure(kBadAddress);
    // Without a directory address the built-in table is all there is, and no network call is made.
    if (lookup.base_url.empty())
        return failure(kUnknown);
    const Fetched got = fetch_entry(lookup, domain);
    // An entry that is absent, too large or unusable means the domain is unknown and the user
    // should type the servers. Only a failed fetch leads to the message about the connection,
    // where trying again may help.
    switch (got.outcome) {
    case Fetched::Outcome::Ok:
        if (auto entry = parse_isp_entry(got.body, domain))
            return *entry;
        return failure(kUnknown);
    case Fetched::Outcome::NotFound:
    case Fetched::Outcome::TooLarge:
        return failure(kUnknown);
    case Fetched::Outcome::Failed:
        break;
    }
    return failure(kUnreachable);
}

} // namespace sidecar::routes
