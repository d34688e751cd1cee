#pragma once
// Which paths an fs command may touch. A path is absolute or starts with a
// base-directory variable ("$APPDATA/notes.txt"); it is normalised, matched
// against the call's "path" scope values, and matched again once symbolic links
// are resolved, so a link inside an allowed folder cannot lead out of it.
#include "velun/core/invoke.hpp"
#include "velun/core/paths.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace velun::files {

// "$NAME" or "$NAME/..." with NAME one of the base directories: $APPCONFIG,
// $APPDATA, $APPLOCALDATA, $APPLOG, $APPCACHE, $AUDIO, $CACHE, $CONFIG, $DATA,
// $DESKTOP, $DOCUMENT, $DOWNLOAD, $EXE, $FONT, $HOME, $LOCALDATA, $LOG, $PICTURE,
// $PUBLIC, $RESOURCE, $RUNTIME, $TEMP, $TEMPLATE, $VIDEO. Other text is unchanged.
std::expected<std::string, std::string> expand_base_dir(const AppPaths& paths,
                                                        std::string_view path);

// True when some allow entry's "path" glob matches the normalised path and no
// deny entry's does. Patterns may start with a base-directory variable.
bool path_allowed(const AppPaths& paths, const CallScopes& scopes, std::string_view normalized);

// The path to operate on, with every symbolic link resolved (for a path that
// does not exist yet, its nearest existing ancestor), or the refusal:
// "forbidden path: <normalised path>".
std::expected<std::string, std::string>
resolve_in_scope(const AppPaths& paths, const CallScopes& scopes, std::string_view path);

} // namespace velun::files
