#include "sidecar/routes/app.hpp"

#include <algorithm>

namespace sidecar::routes {
namespace {

struct Known {
    const char* domains[6];
    const char* imap_host;
    int imap_port;
    const char* smtp_host;
    int smtp_port;
    bool starttls;
};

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

} // namespace

nlohmann::json autoconfig_reply(const std::string& email) {
    auto at = email.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email.size())
        return {{"ok", false}, {"message", "Enter a full e-mail address, like name@example.com, to look up its settings."}};
    std::string domain = email.substr(at + 1);
    std::ranges::transform(domain, domain.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& k : kKnown)
        for (const char* d : k.domains)
            if (d && domain == d)
                return {{"ok", true}, {"imap_host", k.imap_host}, {"imap_port", k.imap_port}, {"smtp_host", k.smtp_host},
                        {"smtp_port", k.smtp_port}, {"smtp_starttls", k.starttls}};
    return {{"ok", false},
            {"message", "Corvella does not know the mail servers for this domain yet. Enter the IMAP and SMTP server names "
                        "your provider gives."}};
}

} // namespace sidecar::routes
