/*
 * Builds the statements that create the local database's three tables, numbered 1 to 3. One helper
 * assembles each text at run time, so its line breaks and indents belong to the recorded checksum
 * as much as its words do. Version 2 comes after 1 because its foreign key points to work_items.
 */
#include "migrations.hpp"

#include <initializer_list>
#include <string>

namespace corvella {

namespace {

// Puts each item on a line of its own, 16 spaces in, with commas between items and none after the
// last, then the closing bracket 12 spaces in. Changing one space here alters all three migration
// texts.
std::string create_table(std::string_view table, std::initializer_list<std::string_view> items) {
    std::string sql = "CREATE TABLE IF NOT EXISTS ";
    sql += table;
    sql += " (";
    bool first = true;
    for (std::string_view item : items) {
        if (!first)
            sql += ',';
        first = false;
        sql += '\n';
        sql.append(16, ' ');
        sql += item;
    }
    sql += '\n';
    sql.append(12, ' ');
    sql += ')';
    return sql;
}

} // namespace

std::vector<velun::sql::Migration> work_timer_migrations() {
    using velun::sql::MigrationKind;
    return {
        {1, "create_work_items_table",
         create_table("work_items", {"id INTEGER PRIMARY KEY AUTOINCREMENT", "name TEXT NOT NULL",
                                     "total_time INTEGER DEFAULT 0",
                                     "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                                     "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP"}),
         MigrationKind::Up},
        {2, "create_work_sessions_table",
         create_table("work_sessions",
                      {"id INTEGER PRIMARY KEY AUTOINCREMENT", "work_item_id INTEGER NOT NULL",
                       "start_time DATETIME NOT NULL", "end_time DATETIME NOT NULL",
                       "duration INTEGER NOT NULL", "created_at DATETIME DEFAULT CURRENT_TIMESTAMP",
                       "FOREIGN KEY (work_item_id) REFERENCES work_items (id) ON DELETE CASCADE"}),
         MigrationKind::Up},
        {3, "create_app_state_table",
         create_table("app_state", {"key TEXT PRIMARY KEY", "value TEXT"}), MigrationKind::Up},
    };
}

} // namespace corvella
