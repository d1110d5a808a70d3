// spec.h: directory spec expansion and the environment functions.
//
// A directory spec is UTF-16 text made of literal units and tokens written
// "{NAME}"; names match ignoring letter case.  With the fake platform's scene:
//   "{CACHE_DIR}\SORVAN-Studio-Setup\1.43.2"
//       => "C:\Users\user\AppData\Local\SORVAN-Studio-Setup\1.43.2"
//   "{TEMP}\x"          => "C:\Temp\x"     (TEMP, HOME and CACHE_DIR drop the
//                                           backslashes that end the output)
//   "{PROGRAM_BASE}"    => "C:\Apps\launcher"
//   "{PROGRAM_DIR}"     => "C:\Apps"
//   "a{NOPE}b"          => false, output "a"
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

// The target directory: the expansion of the directory spec, then its full path.
extern char16 target_directory[PATH_CHARS];

// Expands spec into output (capacity units, terminator included).  False when
// a literal does not fit, a token is unknown, or the query behind PROGRAM,
// PROGRAM_BASE, PROGRAM_DIR, HOME or CACHE_DIR fails; output then holds what
// was produced before.  Other failures end the process through abort: a token
// value that does not fit (TEMP and PROGRAM excepted), a ZORBEL_ONEFILE_PARENT
// that is not all digits, a variable name that does not widen.
// {RANDOM}, {TIME_US} and {TIME} keep the value of their first expansion in
// ZORBEL_ONEFILE_RANDOM, ZORBEL_ONEFILE_TIME_US and ZORBEL_ONEFILE_START.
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

// The generator behind {RANDOM}, from a given seed.  random_bytes runs eight
// rounds of xorshift32 (13, 17, 5) and keeps the low byte of each state; a
// seed of 0, a fixed point of xorshift, counts as 1.  encode_random writes the
// eight bytes as 11 unpadded base64url characters and a terminator.
//   seed 1 => 21 01 c5 4f d1 d0 1a b2 => "IQHFT9HQGrI"
constexpr std::size_t RANDOM_BYTES = 8;
constexpr std::size_t RANDOM_CHARS = 11;
void random_bytes(std::uint32_t seed, std::uint8_t bytes[RANDOM_BYTES]);
void encode_random(const std::uint8_t bytes[RANDOM_BYTES], char16 text[RANDOM_CHARS + 1]);
