// c_locale.h: the C runtime's string functions as they behave in the "C"
// locale, for the platform layers that have no msvcrt of their own (posix,
// fake).  Only ASCII converts, folds and counts as a digit.
#pragma once

#include "platform/platform.h"

#include <cstddef>

namespace c_locale {

inline std::size_t mbstowcs(char16* out, const char* in, std::size_t max) {
    std::size_t n = 0;
    for (; in[n]; ++n) {
        if (static_cast<unsigned char>(in[n]) >= 0x80) return std::size_t(-1);
        if (n < max) out[n] = char16(in[n]);
    }
    if (n < max) out[n] = 0;
    return n;
}

inline bool iswdigit(char16 unit) { return unit >= u'0' && unit <= u'9'; }

inline int wcsicmp(const char16* a, const char16* b) {
    auto fold = [](char16 c) { return char16(c >= u'A' && c <= u'Z' ? c + 32 : c); };
    for (;; ++a, ++b) {
        char16 x = fold(*a), y = fold(*b);
        if (x != y || !x) return int(x) - int(y);
    }
}

inline int wcscmp(const char16* a, const char16* b) {
    for (;; ++a, ++b)
        if (*a != *b || !*a) return int(*a) - int(*b);
}

}  // namespace c_locale
