// command_line.h: the child's command line.
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

// The finished command line, handed to CreateProcessW as writable storage.
extern char16 command_line[CMDLINE_CHARS];

// Builds command_line from the launcher's own command line, argument 0
// replaced by the launcher's full file name and followed by the build
// configuration's fixed arguments, if any (child/fixed.h).
void build_child_command_line();
// Appends one argument to command_line, quoted so that the Windows rules give
// it back unchanged.
void append_quoted_argument(const char16* argument);
