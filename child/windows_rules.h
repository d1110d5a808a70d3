// windows_rules.h: the Windows command-line rules as pure functions.
//
// A leaf: depends on platform.h for char16 only.  The child's command line is
// built with `quote_argument`; the posix platform layer and the tests split a
// line back with `split_command_line`, which follows CommandLineToArgvW.
#pragma once

#include "platform/platform.h"

#include <cstddef>

// Appends `arg` to out[*length..] so that the Windows rules give it back
// unchanged, keeping out terminated.  Returns false, with out and *length as
// they were, when the result with its terminator would need more than
// `capacity` units.
//
//   abc        => abc            (no trigger character: copied as it is)
//   C:\dir\    => C:\dir\        (backslashes stand for themselves)
//   a b\       => "a b\\"        (a run before the closing quote is doubled)
//   "          => "\""           (a quote gets one backslash)
//   a\"b       => "a\\\"b"       (n backslashes before a quote: 2n + 1)
//   (empty)    => ""             (so that the child still receives it)
//
// The trigger characters are space, tab, line feed, vertical tab and double
// quote; a carriage return alone does not make an argument quoted.
bool quote_argument(char16* out, std::size_t capacity, std::size_t* length, const char16* arg);

// Splits a command line the way CommandLineToArgvW does:
//  - argument 0 runs to the first space or tab, or, when it starts with a
//    quote, to the next quote; backslashes have no meaning in it;
//  - the other arguments are separated by runs of spaces and tabs;
//  - 2n backslashes before a quote give n backslashes, and the quote opens or
//    closes a quoted stretch;
//  - 2n + 1 backslashes before a quote give n backslashes and a literal quote;
//  - backslashes not followed by a quote stand for themselves;
//  - inside a quoted stretch, "" gives a literal quote and the stretch goes on.
// The result is one malloc'd block: the pointer array (count + 1 entries, the
// last null) followed by the strings.  nullptr when out of memory.
char16** split_command_line(const char16* line, int* count);
