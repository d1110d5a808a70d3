// directories.h: creation of the directories above a file about to be written.
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

// The full path of the file about to be written: the target directory, '\'
// and the record's name.  Filled by the unpacking stage.
extern char16 target_path[PATH_CHARS];

// True when the directory is known, is a drive designator, was created or
// already existed; false when the platform refused it.  The first call puts
// the expansion of {HOME} in the list of known directories (a failed
// expansion ends the process with the spec message naming "{HOME}").  Paths
// are compared unit for unit: "C:\A" and "C:\a" are two entries.
bool ensure_directory(const char16* path);
// Makes sure the directory holding path (the part before its last backslash,
// a leading backslash not counting) exists, creating missing levels top-down.
// path is not changed; one of PATH_CHARS units or more ends the process.
//   "C:\a\b\f.dat" with C:\a missing => CreateDirectoryW C:\a\b (refused),
//   C:\a (made), C:\a\b (made)
void ensure_parent_directories(const char16* path);
// ensure_parent_directories(target_path).
void ensure_target_parents();
// Empties the list of known directories, as a new process starts with it.
// Only for a host that runs the launcher's sequence more than once in one
// process (the fuzz harness, a new target directory each time).
void forget_known_directories();
