#pragma once
// What the IMAP benchmarks share: the messages they seed (plain text, a few hundred bytes each,
// dates spread over a month, senders over 97 addresses) and the raw floor, a UID FETCH sent
// straight over the bench's own libetpan connection.
#include <libetpan/libetpan.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline std::string bench_message(int i) {
    char date[64];
    std::snprintf(date, sizeof date, "Mon, %d Nov 2026 %02d:%02d:00 +0000", 1 + i % 28,
                  i / 60 % 24, i % 60);
    std::string body;
    for (int k = 0; k < 20; ++k)
        body += "Line " + std::to_string(k) + " of message " + std::to_string(i) + ".\r\n";
    return "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
           "@example.org>\r\nTo: bench@example.org\r\nSubject: Bench message " +
           std::to_string(i) + "\r\nDate: " + date + "\r\nMessage-ID: <b" + std::to_string(i) +
           "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" +
           body;
}

// The engine's list FETCH items, or the full body, for `uids` on a raw connection.
inline bool raw_fetch(mailimap* imap, const std::vector<std::uint32_t>& uids, bool full) {
    mailimap_set* set = mailimap_set_new_empty();
    for (auto u : uids)
        mailimap_set_add_single(set, u);
    mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_envelope());
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_rfc822_size());
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
    if (full)
        mailimap_fetch_type_new_fetch_att_list_add(
            ft, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    clist* result = nullptr;
    int rc = mailimap_uid_fetch(imap, set, ft, &result);
    mailimap_fetch_type_free(ft);
    mailimap_set_free(set);
    if (rc == MAILIMAP_NO_ERROR)
        mailimap_fetch_list_free(result);
    return rc == MAILIMAP_NO_ERROR;
}

} // namespace bench
