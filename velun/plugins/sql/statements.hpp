#pragma once
// One statement from the page, with its values bound as parameters (never
// spliced into the text). Values: null, booleans (as 0/1), integers, floats and
// texts. Results: integers, floats, texts, null, and blobs as arrays of bytes.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace velun::sql {

// [rows affected, last insert id]
std::expected<nlohmann::json, std::string> execute_statement(sqlite3* db, std::string_view query,
                                                             const nlohmann::json& values);

// {"columns": [names in order], "rows": [[values in that order], ...]}: a JSON
// object of the shell would sort the columns, the page builds its rows from this.
std::expected<nlohmann::json, std::string> select_rows(sqlite3* db, std::string_view query,
                                                       const nlohmann::json& values);

} // namespace velun::sql
