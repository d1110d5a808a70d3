// fixed.h: the fixed arguments and variables a launcher may carry for its
// child (an interpreter and its script, for example).
//
// Both are lists in the build configuration (buildcfg/image_config.h gives
// their form); a launcher without them has null lists and does nothing here.
// In their text "{APP}" (any letter case) stands for the target directory as
// the launcher formed it, written with the child's separator
// (platform::child_path_separator), "{{" for "{" and "}}" for "}":
//   "{APP}\main.js"  => "C:\Users\u\AppData\Local\App\main.js"
//   "{{APP}}"        => "{APP}"
// Any other brace is copied as it is (the packer writes none).
#pragma once

#include "platform/platform.h"

#include <cstddef>

// Expands text into out (capacity units, terminator included).  False when
// the result does not fit; out then holds what fitted.
bool expand_fixed_text(char16* out, std::size_t capacity, const char16* text);

// Calls visit with each string of a list in turn (none for an absent list).
template <typename Visit>
void for_each_in_list(const char16* list, Visit visit) {
    if (!list) return;
    const char16* s = list + 1;
    for (std::size_t left = list[0]; left > 0; --left) {
        visit(s);
        while (*s) ++s;
        ++s;
    }
}

// Sets every fixed variable of the build configuration, its value expanded;
// abort when a name or value does not fit its buffer.
void set_fixed_environment();
