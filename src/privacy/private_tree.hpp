#pragma once
// What the app writes is its user's alone: new files 0600 and folders 0700, and the app's own
// folders mended at start when an earlier version or another program left them wider.
#include <filesystem>
#include <sys/types.h>

namespace corvella::privacy {

// Sets the process's umask to 077 and answers the one it had.
mode_t keep_new_files_private();

// Takes the group and other bits off `root` and everything below it. Symbolic links are never
// followed, so nothing outside the tree is touched, and no other file system is entered.
// A missing root is nothing to do; an entry that cannot be changed is left as it is.
void make_tree_private(const std::filesystem::path& root);

} // namespace corvella::privacy
