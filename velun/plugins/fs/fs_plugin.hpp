#pragma once
// The "fs" plugin: whole-file reads and writes, folder listings and a few
// open-file handles, each path checked against the call's "path" scope values
// (see fs_scope.hpp). Bytes travel as base64 text (base64.hpp).
//
// read_file {path}                     -> base64 of the file's bytes
// read_text_file {path}                -> the text (invalid UTF-8 becomes U+FFFD)
// write_file {path, data, options?}    -> null; options {append, create (default
//                                         true), createNew, mode}; a whole-file
//                                         write replaces the file atomically
// read_dir {path}                      -> [{name, isDirectory, isFile, isSymlink}]
// exists {path}                        -> boolean
// mkdir {path, options?}               -> null; options {recursive, mode}
// open {path, options}                 -> a resource id; options {read, write,
//                                         append, truncate, create, createNew, mode}
// write {rid, data}                    -> the number of bytes written
#include "velun/core/app.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace velun::files {

class FsPlugin : public Plugin {
  public:
    static constexpr std::size_t default_read_limit = 256u << 20;
    static constexpr std::size_t max_open_files = 32;

    explicit FsPlugin(std::size_t read_limit = default_read_limit) : read_limit_(read_limit) {}
    ~FsPlugin() override;

    std::string_view name() const override { return "fs"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;

  private:
    Answer open(const AppHandle& app, Invocation& call);
    Answer write(Invocation& call);

    std::size_t read_limit_;
    std::mutex mutex_;
    std::map<std::uint32_t, int> open_; // resource id -> file descriptor
    std::uint32_t next_rid_ = 1;
};

} // namespace velun::files
