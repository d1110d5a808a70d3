// fixed.cpp: the fixed arguments' and variables' text, and setting the
// variables for the child.
#include "child/fixed.h"

#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "dirspec/spec.h"

namespace {

// Each comparison runs only when the ones before it matched, so text that ends early, such as
// "{AP", fails at its terminator and nothing beyond is read.
bool is_app_token(const char16* p) {
    auto upper = [](char16 c) { return c >= u'a' && c <= u'z' ? char16(c - u'a' + u'A') : c; };
    return p[0] == u'{' && upper(p[1]) == u'A' && upper(p[2]) == u'P' && upper(p[3]) == u'P' && p[4] == u'}';
}

}  // namespace

bool expand_fixed_text(char16* out, std::size_t capacity, const char16* text) {
    if (capacity == 0) return false;
    std::size_t length = 0;
    out[0] = 0;
    // Keeps one unit free for the terminator, so a capacity of 4 takes three units and refuses the
    // fourth.
    auto put = [&](char16 c) {
        if (length + 1 >= capacity) return false;
        out[length++] = c;
        out[length] = 0;
        return true;
    };
    for (const char16* p = text; *p;) {
        if (is_app_token(p)) {
            const char16 separator = platform::child_path_separator();
            // Only the directory's own backslashes become the separator; those in text are copied
            // as they stand. The directory is not scanned for braces, so a "{{" in its name
            // survives.
            for (const char16* d = target_directory; *d; ++d)
                if (!put(*d == u'\\' ? separator : *d)) return false;
            p += 5;
        } else if ((p[0] == u'{' || p[0] == u'}') && p[1] == p[0]) {
            if (!put(*p)) return false;
            p += 2;
        } else if (!put(*p++)) {
            return false;
        }
    }
    return true;
}

void set_fixed_environment() {
    // Static: 128 KiB, and only the main thread comes here.
    static char16 name[ENV_VALUE_CHARS];
    static char16 value[ENV_VALUE_CHARS];
    for_each_in_list(build_config.fixed_env, [](const char16* s) {
        // NAME=VALUE: the name runs to the first '='.
        std::size_t n = 0;
        for (; s[n] && s[n] != u'='; ++n) {
            if (n + 1 >= ENV_VALUE_CHARS) platform::abort();
            name[n] = s[n];
        }
        name[n] = 0;
        // The test for '=' comes first, because without one s + n + 1 would point past the
        // string's terminator. Later '=' signs belong to the value.
        if (s[n] != u'=' || !expand_fixed_text(value, ENV_VALUE_CHARS, s + n + 1)) platform::abort();
        platform::SetEnvironmentVariableW(name, value);
    });
}
