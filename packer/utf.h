// utf.h: conversions between the host's UTF-8 and the UTF-16 of record names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace satchel {

// Strict UTF-8 to UTF-16: nullopt for any byte sequence that is not well-formed
// UTF-8 (stray continuation bytes, overlong forms, encoded surrogates, code
// points above U+10FFFF, a cut-off sequence).
std::optional<std::u16string> utf8_to_utf16(std::string_view s);

// Strict UTF-16 to UTF-8: nullopt for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);

// UTF-16 to UTF-8 for messages and listings: an unpaired surrogate shows as
// \uXXXX, a control character as \xHH (C0 and DEL) or \u00HH (C1), and a
// bidirectional control (U+202A to U+202E, U+2066 to U+2069) as \uXXXX, so
// nothing is lost and nothing invalid, acting or reordering reaches the
// terminal:
//   u"a\nb" -> "a\x0Ab",  u"\x1b[2J" -> "\x1B[2J",  u"a\u202Etxt.exe" -> "a\u202Etxt.exe"
std::string utf16_for_display(std::u16string_view s);

// A host name for messages: bytes that are not UTF-8 show as \xHH, control
// and bidirectional characters as above.  What it made it leaves unchanged.
std::string bytes_for_display(std::string_view s);

// A JSON string literal, quotes included: '"', '\\', control and
// bidirectional characters escaped, an unpaired surrogate as \uXXXX (which
// JSON's syntax admits).
std::string json_string(std::u16string_view s);

// Whether s holds a control character (C0, DEL or C1).
bool has_control(std::u16string_view s);

}  // namespace satchel
