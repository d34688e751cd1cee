#pragma once
// The "path" group: base directories by name and lexical path functions.
//   resolve_directory {directory, path?}   -> text
//   normalize / dirname / extname / is_absolute {path}
//   basename {path, ext?}
//   join / resolve {paths: [text]}
#include "velun/core/app.hpp"

namespace velun::path {

class PathPlugin : public Plugin {
  public:
    std::string_view name() const override { return "path"; }
    InvokeResult handle(const AppHandle& app, std::string_view command, Invocation& call) override;
};

} // namespace velun::path
