/*
 * Provides a throwaway folder, whole-file reads and writes, and direct SQLite access for tests. A
 * test puts its files in a folder that is deleted along with its TempDir, changes a database
 * through exec and reads rows back through query, both of which take a bare sqlite3 handle. RawDb
 * opens its own connection to a file and exposes such a handle. A TempDir has to outlive the
 * connections and files placed in it.
 */
#pragma once
// Temp folders, file bytes and query helpers shared by the sql plugin tests.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace sqltest {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvella-sql-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // buffer, and path_ can be set only afterwards.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failure without throwing, as an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the caller opens the file.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Fixed seed: the same "corrupt" file every run.
inline std::string noise(std::size_t size) {
    std::mt19937 gen(20240611);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// Every row as text (blobs as their raw bytes, NULL as "<null>").
using Rows = std::vector<std::vector<std::string>>;
inline Rows query(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db) << " in " << sql;
    Rows rows;
    // A failed prepare leaves stmt null, which skips the loop and makes the finalize below do
    // nothing.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The type has to be read first, because fetching the value may convert it. An integer
            // 0 comes back as the text "0", and an empty blob as a null pointer, hence the
            // fallback below.
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                row.emplace_back("<null>");
                continue;
            }
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            row.emplace_back(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        }
    }
    sqlite3_finalize(stmt);
    return rows;
}

// ASSERT_EQ returns from this function alone, so the calling test carries on after a failed
// statement.
inline void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
}

// A raw connection that bypasses the plugin, for arranging and checking files.
struct RawDb {
    explicit RawDb(const fs::path& file) {
        EXPECT_EQ(
            sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
    }
    ~RawDb() { sqlite3_close_v2(db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;
    sqlite3* db = nullptr;
};

inline std::vector<std::string> table_names(sqlite3* db) {
    std::vector<std::string> names;
    for (auto& row : query(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT "
                               "LIKE 'sqlite_%' ORDER BY name"))
        names.push_back(row[0]);
    return names;
}

} // namespace sqltest
