#pragma once
// The mail engine for password accounts: IMAP for reading and filing, SMTP for sending.
#include "sidecar/mail/mail_service.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace sidecar::mail {

// How long the engine waits on an IMAP server, and how long a call waits behind another call
// on the same account before it answers Busy instead of queueing behind a silent server.
struct ImapTimeouts {
    std::chrono::seconds connect{10}; // TCP connect, TLS handshake and the greeting
    std::chrono::seconds read{20};    // each read after that
    // Callers behind a call give up once the server has sent that call nothing for this long;
    // while it keeps sending (a large download), they wait their turn, up to `queue_limit`.
    std::chrono::milliseconds busy_wait{3000};
    std::chrono::seconds queue_limit{30};
};

// `cache_db` is the back end's SQLite file for the header cache (may be empty: no cache).
std::unique_ptr<MailService> make_imap_service(const AccountConfig& account,
                                               const std::filesystem::path& cache_db,
                                               ImapTimeouts timeouts = {});

// Envelopes fetched from servers by this process (lets tests see cache hits).
std::uint64_t envelopes_fetched();
// Messages whose flags alone were fetched to refresh cached rows.
std::uint64_t flag_rows_fetched();
// Messages whose text part was partly fetched for a list row's preview.
std::uint64_t snippet_bodies_fetched();
// Commands that read a folder (SELECT, NOOP, SEARCH, FETCH, STATUS), so tests can count round trips.
std::uint64_t folder_commands_sent();
// Messages fetched whole because their structure could not be read part by part.
std::uint64_t whole_messages_fetched();

} // namespace sidecar::mail
