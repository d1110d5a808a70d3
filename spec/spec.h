// spec.h: directory spec expansion and the environment functions.
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

#include <cstddef>

// The target directory: the expansion of the directory spec, then its full path.
extern char16 target_directory[PATH_CHARS];

// Expands spec into output (capacity units, terminator included).  False when
// a literal does not fit, a token is unknown, or the query behind PROGRAM,
// PROGRAM_BASE, PROGRAM_DIR, HOME or CACHE_DIR fails; output then holds what
// was produced before.  Other failures end the process through abort.
bool expand_spec(char16* output, const char16* spec, std::size_t capacity);

// Replaces target_directory by its absolute form; abort when there is none
// within PATH_CHARS units.
void make_full_path();

// A variable's value as a heap copy; nullptr when absent, empty or longer
// than ENV_VALUE_CHARS - 1 units.
char16* get_env_wide(const char16* name);
char16* get_env(const char* name);
// Sets (or, with nullptr, removes) a variable; the platform's success flag.
bool set_env(const char* name, const char16* value);

// Widens narrow text one character at a time into out (capacity units,
// terminator included), each character through mbstowcs; abort when a
// character does not give exactly one unit or the text does not fit.
void widen(char16* out, std::size_t capacity, const char* text);
