#pragma once
// The store's journal ("<database>-wal") read by its file format, before SQLite opens it. SQLite
// silently stops at the first frame that does not verify and drops every commit after it; here
// such a journal is told apart, and what still verifies of it is laid over the database.
#include <cstdint>
#include <filesystem>
#include <string>

namespace sidecar::store::wal {

struct Reading {
    enum class State {
        Sound,   // SQLite reads every commit the journal holds (or there is none)
        Missing, // the index says commits were written, but the journal is gone or empty
        Damaged, // commits in the journal that SQLite would not read
    };
    State state = State::Sound;
    // Damaged only: the database file with every committed frame that still verifies applied,
    // marked as a database without a journal.
    std::string image;
};

// Reads "<db>-shm", "<db>-wal" and, when damaged, the database; writes nothing.
Reading inspect(const std::filesystem::path& db);

} // namespace sidecar::store::wal
