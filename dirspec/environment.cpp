// environment.cpp: the launcher's environment variables.  Names are narrow
// text, widened one character at a time; values are UTF-16.
#include "dirspec/spec.h"

void widen(char16* out, std::size_t capacity, const char* text) {
    if (capacity == 0) platform::abort();
    std::size_t length = 0;
    out[0] = 0;
    for (; *text; ++text) {
        const char one[2] = {*text, 0};
        char16 unit[2];
        if (platform::mbstowcs(unit, one, 2) != 1) platform::abort();
        if (length + 1 >= capacity) platform::abort();  // no room left for the terminator
        out[length++] = unit[0];
        out[length] = 0;
    }
}

char16* get_env_wide(const char16* name) {
    // Static rather than on the stack: 64 KiB, and only the main thread reads it.
    static char16 value[ENV_VALUE_CHARS];
    std::uint32_t length = platform::GetEnvironmentVariableW(name, value, ENV_VALUE_CHARS);
    // 0: absent or empty.  ENV_VALUE_CHARS or more: the size the value would
    // need, so it did not fit and the buffer holds nothing usable.
    if (length == 0 || length >= ENV_VALUE_CHARS) return nullptr;
    return platform::_wcsdup(value);
}

char16* get_env(const char* name) {
    char16 wide[ENV_NAME_CHARS];
    widen(wide, ENV_NAME_CHARS, name);
    return get_env_wide(wide);
}

bool set_env(const char* name, const char16* value) {
    char16 wide[ENV_NAME_CHARS];
    widen(wide, ENV_NAME_CHARS, name);
    return platform::SetEnvironmentVariableW(wide, value);
}
