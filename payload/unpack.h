// unpack.h: unpacking the file records below the target directory.
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

#include <cstddef>

// The first record's target path, empty until unpack_files stores it.
extern char16 child_path[PATH_CHARS];

// Whether a record's name of length units (terminated) stays below the
// target directory: no ".." level, no leading separator, no drive.
bool record_name_stays_inside(const char16* name, std::size_t length);

// Writes every record's file below target_directory, leaving alone those
// whose file already has the record's CRC-32; returns after the end record.
void unpack_files();
