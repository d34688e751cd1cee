#pragma once
// Programs the user asks for (a browser for a link, a file manager) run with the umask the user
// had, not the private one the shell gives its own files.
#include <sys/types.h>

#include <string>
#include <vector>

namespace velun {

// Set once at start, before the shell makes its own umask private.
void set_user_umask(mode_t mask);

// `argv` wrapped so that it starts under the user's umask; unchanged while none was set. The
// arguments travel as arguments, never inside the script text.
std::vector<std::string> with_user_umask(std::vector<std::string> argv);

} // namespace velun
