#pragma once
// The "store" plugin: key-value JSON files in the app's data folder, kept in
// memory while open and written back atomically (0600).
//
// load {path, options?}  -> a resource id; options {defaults: {...}, autoSave:
//                           true (100 ms) | false | ms, createNew: start from
//                           the defaults whatever the file holds}. A second load
//                           of one path answers the same id; its options are ignored.
// get_store {path}       -> the id of a loaded store, or null
// set {rid, key, value}, get {rid, key} -> [value, exists], has, delete -> existed,
// clear, reset (back to the defaults), keys, values, entries -> [[key, value]...],
// length, reload (discards unsaved changes), save.
//
// A file that is not a JSON object opens as an empty store; it stays untouched
// until the first save, which first copies it to "<name>.corrupt".
#include "velun/core/app.hpp"

#include <memory>

namespace velun::store {

class StorePlugin : public Plugin {
  public:
    StorePlugin();
    // Writes what is still unsaved.
    ~StorePlugin() override;

    std::string_view name() const override { return "store"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

    // Writes every store with unsaved changes now; for the exit path.
    void flush();
    // A restart replaces the process before destructors run: save what is pending.
    void on_exit() override { flush(); }

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace velun::store
