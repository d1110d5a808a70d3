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
// format character as \uXXXX (\UXXXXXXXX above U+FFFF), so nothing is lost
// and nothing invalid, acting, invisible or reordering reaches the terminal:
//   u"a\nb" -> "a\x0Ab",  u"\x1b[2J" -> "\x1B[2J",  u"a\u202Etxt.exe" -> "a\u202Etxt.exe"
// The format characters: the soft hyphen U+00AD, U+061C, U+180E, the zero-width
// and direction marks U+200B to U+200F, the line and paragraph separators
// U+2028 and U+2029, the bidirectional embeddings and overrides U+202A to
// U+202E, U+2060 to U+206F (word joiner, invisible operators, isolates,
// deprecated format characters), U+FEFF, U+FFF9 to U+FFFB, U+1BCA0 to
// U+1BCA3, U+1D173 to U+1D17A and the tags U+E0000 to U+E007F.
std::string utf16_for_display(std::u16string_view s);

// A host name for messages: bytes that are not UTF-8 show as \xHH, control
// and format characters as above.  What it made it leaves unchanged.
std::string bytes_for_display(std::string_view s);

// A JSON string literal, quotes included: '"', '\\', control and format
// characters escaped (above U+FFFF as two \uXXXX), an unpaired surrogate as
// \uXXXX (which JSON's syntax admits).
std::string json_string(std::u16string_view s);

// Whether s holds a control character (C0, DEL or C1).
bool has_control(std::u16string_view s);
// Whether s holds a format character (the list above).
bool has_format(std::u16string_view s);

}  // namespace satchel
