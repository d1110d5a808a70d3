// digest.h: a summary of the files a launcher is made from, which the build
// step of the CMake package (cmake/satchel-pack.cmake) compares between
// builds to tell whether to pack again.  It is the packer's to compute since
// a CMake list, and so a CMake listing of a directory, cannot hold a name
// with ';' in it.
#pragma once

#include <string>
#include <vector>

namespace satchel {

// The option of satchel that prints the digest: satchel --tree-digest PATH...
// (not in the help: it is for the CMake package's build step).
inline const char* const TREE_DIGEST_OPTION = "--tree-digest";

// The SHA-256, in hex, of a description of each path in turn and of
// everything below it when it is a directory: for each entry its name
// relative to the path, its kind, and for a file its size and modification
// time (to the resolution the file system keeps).  Names are taken in
// bytewise order at each level; a symbolic link is described by where it
// leads and by what it leads to, and a directory reached through one is not
// entered (what lies inside the tree is described where it lies).  What
// cannot be read is described as unreadable, so that it counts as a change
// once it can be read.  The same files unchanged give the same digest.
std::string tree_digest(const std::vector<std::string>& paths);

// satchel --tree-digest PATH...: prints tree_digest(PATHS) and a newline.
// Returns the exit status: 0, or 2 when no path is given.
int tree_digest_command(const std::vector<std::string>& paths);

}  // namespace satchel
