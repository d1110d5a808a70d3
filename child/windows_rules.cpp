/*
 * Converts arguments to and from their written form in a Windows command line. Quoting first looks
 * for a reason to quote, then copies the argument, counting each run of backslashes before writing
 * it, since the unit after the run decides how many are needed. Splitting counts runs the same way
 * and halves those that stand before a quote. No state is kept between calls: quoting continues at
 * the length the caller passes in, and splitting returns a new block.
 */
#include "child/windows_rules.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_trigger(char16 c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"';
}

// Once a unit is refused, ok stays false and later units are dropped, so the quoting code writes
// on without checks and tests ok once at the end. No terminator is written here.
struct Appender {
    char16* out;
    std::size_t capacity;
    std::size_t length;
    bool ok = true;
    void put(char16 c) {
        if (!ok || length + 1 >= capacity) {
            ok = false;
            return;
        }
        out[length++] = c;
    }
    void put_n(char16 c, std::size_t n) {
        for (std::size_t i = 0; i < n && ok; ++i) put(c);
    }
};

}  // namespace

bool quote_argument(char16* out, std::size_t capacity, std::size_t* length, const char16* arg) {
    Appender a{out, capacity, *length};
    bool quoted = arg[0] == 0;
    for (const char16* p = arg; *p && !quoted; ++p) quoted = is_trigger(*p);

    if (!quoted) {
        for (const char16* p = arg; *p; ++p) a.put(*p);
    } else {
        a.put(u'"');
        const char16* p = arg;
        while (*p) {
            std::size_t slashes = 0;
            while (p[slashes] == u'\\') ++slashes;
            if (slashes > 0) {
                p += slashes;
                if (*p == 0) {
                    a.put_n(u'\\', 2 * slashes);  // before the closing quote
                    break;
                }
                if (*p == u'"') {
                    a.put_n(u'\\', 2 * slashes + 1);
                    a.put(u'"');
                } else {
                    a.put_n(u'\\', slashes);
                    a.put(*p);
                }
                ++p;
            } else if (*p == u'"') {
                a.put(u'\\');
                a.put(u'"');
                ++p;
            } else {
                a.put(*p++);
            }
        }
        a.put(u'"');
    }
    if (!a.ok) {
        // Units written before the failure may have replaced the old terminator, so it is put back
        // at the caller's length, which is still unchanged.
        out[*length] = 0;
        return false;
    }
    out[a.length] = 0;
    *length = a.length;
    return true;
}

char16** split_command_line(const char16* line, int* count) {
    std::size_t n = 0;
    while (line[n]) ++n;
    // Every argument needs at most its characters plus a terminator, and
    // there are at most n / 2 + 1 arguments.
    std::size_t max_args = n / 2 + 2;
    // The line a b c has 5 units, so max_args is 4: there is room for 5 pointers, the closing null
    // included, and for 12 units, of which 6 are used.
    std::size_t bytes = (max_args + 1) * sizeof(char16*) + (2 * n + 2) * sizeof(char16);
    char* block = static_cast<char*>(std::malloc(bytes));
    if (!block) return nullptr;
    char16** argv = reinterpret_cast<char16**>(block);
    char16* text = reinterpret_cast<char16*>(block + (max_args + 1) * sizeof(char16*));
    int argc = 0;
    const char16* p = line;

    // Argument 0: the program name.
    argv[argc++] = text;
    if (*p == u'"') {
        ++p;
        while (*p && *p != u'"') *text++ = *p++;
        if (*p == u'"') ++p;
    } else {
        while (*p && *p != u' ' && *p != u'\t') *text++ = *p++;
    }
    *text++ = 0;

    for (;;) {
        while (*p == u' ' || *p == u'\t') ++p;
        // Tested after the blanks are skipped, so trailing blanks do not add an empty argument.
        if (*p == 0) break;
        argv[argc++] = text;
        bool in_quotes = false;
        while (*p) {
            if (!in_quotes && (*p == u' ' || *p == u'\t')) break;
            if (*p == u'\\') {
                std::size_t slashes = 0;
                while (p[slashes] == u'\\') ++slashes;
                if (p[slashes] == u'"') {
                    for (std::size_t i = 0; i < slashes / 2; ++i) *text++ = u'\\';
                    p += slashes;
                    // Three backslashes and a quote give one backslash and a plain quote
                    // character, and in_quotes stays as it was.
                    if (slashes % 2) {
                        *text++ = u'"';  // escaped quote
                        ++p;
                    }
                    // an even run leaves the quote to the next round
                } else {
                    for (std::size_t i = 0; i < slashes; ++i) *text++ = u'\\';
                    p += slashes;
                }
            } else if (*p == u'"') {
                if (in_quotes && p[1] == u'"') {
                    *text++ = u'"';  // "" inside quotes: a literal quote
                    p += 2;
                } else {
                    in_quotes = !in_quotes;
                    ++p;
                }
            } else {
                *text++ = *p++;
            }
        }
        *text++ = 0;
    }
    argv[argc] = nullptr;
    *count = argc;
    return argv;
}
