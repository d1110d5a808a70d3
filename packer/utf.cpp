#include "packer/utf.h"

#include <cstdint>
#include <cstdio>

namespace satchel {

namespace {

// Decodes one code point at s[i]; returns the number of bytes it took, or 0
// when the bytes there are not well-formed UTF-8.
std::size_t decode_one(std::string_view s, std::size_t i, std::uint32_t* cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t length;
    std::uint32_t value, lowest;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2, value = c & 0x1F, lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3, value = c & 0x0F, lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4, value = c & 0x07, lowest = 0x10000;
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return length;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Walks UTF-16 code points; an unpaired surrogate reaches lone(unit).
template <typename Whole, typename Lone>
void walk_utf16(std::u16string_view s, Whole whole, Lone lone) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            whole(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            lone(c);
        } else {
            whole(c);
        }
    }
}

// C0 controls, DEL and the C1 controls: a terminal acts on them (a newline, a
// carriage return, an escape sequence), so a name holding one could forge lines
// of output.  They are shown as \xHH (C0, DEL) or \u00HH (C1) instead.
bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Format characters: they show as nothing (or, the line and paragraph
// separators, as a break) yet change how the text around them reads.  The
// bidirectional marks, embeddings, overrides and isolates make a terminal that
// lays text out by direction show what follows reversed or moved, so
// "exe.txt" can read as "txt.exe"; the zero-width and invisible ones make two
// names that look the same differ, or hide text in plain sight.  They are
// shown as \uXXXX (\UXXXXXXXX above U+FFFF) as well.
bool is_format(std::uint32_t c) {
    return c == 0x00AD ||                     // soft hyphen
           c == 0x061C ||                     // Arabic letter mark
           c == 0x180E ||                     // Mongolian vowel separator
           (c >= 0x200B && c <= 0x200F) ||    // zero width space, non-joiner, joiner; left-to-right and right-to-left marks
           (c >= 0x2028 && c <= 0x202E) ||    // line and paragraph separators; embeddings and overrides
           (c >= 0x2060 && c <= 0x206F) ||    // word joiner, invisible operators, isolates, the deprecated format characters
           c == 0xFEFF ||                     // zero width no-break space (byte order mark)
           (c >= 0xFFF9 && c <= 0xFFFB) ||    // interlinear annotation: hides the text it annotates
           (c >= 0x1BCA0 && c <= 0x1BCA3) ||  // shorthand format controls
           (c >= 0x1D173 && c <= 0x1D17A) ||  // musical symbol beams, ties, slurs and phrases
           (c >= 0xE0000 && c <= 0xE007F);    // tags: an invisible copy of ASCII
}

bool is_escaped(std::uint32_t c) { return is_control(c) || is_format(c); }

void append_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02X" : c <= 0xFFFF ? "\\u%04X" : "\\U%08X", unsigned(c));
    out += buf;
}

// JSON has \uXXXX only: a character above U+FFFF is written as its two surrogates.
void append_json_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    if (c > 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", unsigned(0xD800 + ((c - 0x10000) >> 10)),
                      unsigned(0xDC00 + ((c - 0x10000) & 0x3FF)));
    else
        std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
    out += buf;
}

}  // namespace

std::string json_string(std::u16string_view s) {
    std::string out = "\"";
    walk_utf16(
        s,
        [&](std::uint32_t c) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += char(c);
            } else if (is_escaped(c)) {
                append_json_escape(out, c);
            } else {
                append_utf8(out, c);
            }
        },
        [&](std::uint32_t c) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
            out += buf;
        });
    return out + "\"";
}

std::optional<std::u16string> utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        std::size_t n = decode_one(s, i, &cp);
        if (n == 0) return std::nullopt;
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
    std::string out;
    bool ok = true;
    walk_utf16(s, [&](std::uint32_t c) { append_utf8(out, c); }, [&](std::uint32_t) { ok = false; });
    if (!ok) return std::nullopt;
    return out;
}

std::string utf16_for_display(std::u16string_view s) {
    std::string out;
    walk_utf16(
        s,
        [&](std::uint32_t c) {
            if (is_escaped(c))
                append_escape(out, c);
            else
                append_utf8(out, c);
        },
        [&](std::uint32_t c) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
            out += buf;
        });
    return out;
}

bool has_control(std::u16string_view s) {
    for (char16_t c : s)
        if (is_control(c)) return true;
    return false;
}

bool has_format(std::u16string_view s) {
    bool found = false;
    walk_utf16(s, [&](std::uint32_t c) { found = found || is_format(c); }, [](std::uint32_t) {});
    return found;
}

std::string bytes_for_display(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp;
        std::size_t n = decode_one(s, i, &cp);
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(static_cast<unsigned char>(s[i])));
            out += buf;
            ++i;
        } else if (is_escaped(cp)) {
            append_escape(out, cp);
            i += n;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace satchel
