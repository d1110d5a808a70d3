// directories.h: creation of the directories above a file about to be written.
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

// The full path of the file about to be written: the target directory, '\'
// and the record's name.  Filled by the unpacking stage.
extern char16 target_path[PATH_CHARS];

// True when the directory is known, is a drive designator, was created or
// already existed; false when the platform refused it.
bool ensure_directory(const char16* path);
// Makes sure the directory holding path exists, creating missing levels top-down.
void ensure_parent_directories(const char16* path);
// ensure_parent_directories(target_path).
void ensure_target_parents();
