// spec.cpp: expansion of a directory spec into a path, and the full-path step.
//
// The output is always terminated and never holds more than capacity - 1
// characters.  The spec is taken apart as scan.h describes: a literal that
// does not fit fails the expansion, and so does a closed name that is no
// token (the empty one included) or a name that outgrows its buffer; a known
// token appends its value.
#include "dirspec/spec.h"

#include "buildcfg/buildcfg.h"
#include "dirspec/scan.h"

#include <cstdio>

char16 target_directory[PATH_CHARS];

namespace {

// Where the next unit goes and how many units are left from there, the
// terminator's included (so room >= 1 always).
struct Output {
    char16* start;
    char16* at;
    std::size_t room;
};

std::size_t length16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

std::uint32_t room32(std::size_t room) {
    return room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(room);
}

// A value that does not fit is a broken limit, not a failed expansion.
void append(Output& o, const char16* value) {
    for (; *value; ++value) {
        if (o.room <= 1) platform::abort();
        *o.at++ = *value;
        *o.at = 0;
        --o.room;
    }
}

// After a query wrote straight into the output: move to the terminator it
// wrote.  A query that left none within the room is cut at the last unit.
void advance_to_terminator(Output& o) {
    std::size_t n = 0;
    while (n < o.room && o.at[n] != 0) ++n;
    if (n == o.room) o.at[--n] = 0;
    o.at += n;
    o.room -= n;
}

// TEMP, HOME and CACHE_DIR: the output as a whole loses its trailing
// backslashes, so an empty value removes those written before the token.
void strip_backslashes(Output& o) {
    while (o.at > o.start && o.at[-1] == u'\\') {
        *--o.at = 0;
        ++o.room;
    }
}

// Narrow digits (from snprintf) as UTF-16; they are ASCII.
void ascii_to_wide(char16* out, const char* text) {
    while (*text) *out++ = static_cast<char16>(*text++);
    *out = 0;
}

bool append_folder(Output& o, int csidl) {
    char16 folder[platform::MAX_PATH];
    if (platform::SHGetFolderPathW(csidl, folder) != 0) return false;
    append(o, folder);
    return true;
}

void append_pid(Output& o) {
    char16* parent = get_env("ZORBEL_ONEFILE_PARENT");
    if (parent) {
        for (const char16* p = parent; *p; ++p)
            if (!platform::iswdigit(*p)) platform::abort();
        append(o, parent);  // leading zeros and all
        platform::free(parent);
        return;
    }
    char text[128];
    platform::snprintf(text, sizeof text, "%ld", static_cast<long>(platform::GetCurrentProcessId()));
    char16 wide[128];
    widen(wide, sizeof wide / sizeof wide[0], text);
    append(o, wide);
}

void make_random(char16 text[RANDOM_CHARS + 1]) {
    std::int64_t counter = 0;
    platform::QueryPerformanceCounter(&counter);
    auto c = static_cast<std::uint64_t>(counter);
    auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&counter));
    std::uint32_t seed = static_cast<std::uint32_t>(c) ^ static_cast<std::uint32_t>(c >> 32) ^
                         static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(a >> 32) ^
                         platform::GetCurrentProcessId();
    std::uint8_t bytes[RANDOM_BYTES];
    random_bytes(seed, bytes);
    encode_random(bytes, text);
}

// 100 ns intervals since 1601-01-01 as a signed count.
std::int64_t file_time_now() {
    std::uint64_t t = 0;
    platform::GetSystemTimeAsFileTime(&t);
    return static_cast<std::int64_t>(t);
}

void make_time_us(char16* text) {
    char narrow[32];
    long us = static_cast<long>((file_time_now() / 10) % 1000000);
    platform::snprintf(narrow, sizeof narrow, "%06ld", us);
    ascii_to_wide(text, narrow);
}

void make_time(char16* text) {
    char narrow[32];
    platform::snprintf(narrow, sizeof narrow, "%lld", static_cast<long long>(file_time_now()));
    ascii_to_wide(text, narrow);
}

// RANDOM, TIME_US and TIME: the first expansion in a run makes the value and
// stores it; every later one, and the child, finds it in the environment.
void append_per_run(Output& o, const char* variable, void (*make)(char16*)) {
    char16* kept = get_env(variable);
    if (kept) {
        append(o, kept);  // whatever its form
        platform::free(kept);
        return;
    }
    char16 fresh[32];
    make(fresh);
    set_env(variable, fresh);
    append(o, fresh);
}

bool append_token(Output& o, SpecToken token) {
    switch (token) {
        case SpecToken::TEMP:
            // Written in place; a directory that does not fit leaves nothing.
            platform::GetTempPathW(room32(o.room), o.at);
            advance_to_terminator(o);
            return true;
        case SpecToken::PROGRAM:
            // Written in place; a path too long arrives cut and is kept so.
            if (platform::GetModuleFileNameW(o.at, room32(o.room)) == 0) {
                *o.at = 0;
                return false;
            }
            advance_to_terminator(o);
            return true;
        case SpecToken::PROGRAM_BASE: {
            if (!expand_spec(o.at, u"{PROGRAM}", o.room)) return false;
            std::size_t n = length16(o.at);
            if (n >= 4 && platform::_wcsicmp(o.at + n - 4, u".exe") == 0) o.at[n - 4] = 0;
            advance_to_terminator(o);
            return true;
        }
        case SpecToken::PROGRAM_DIR: {
            if (!expand_spec(o.at, u"{PROGRAM}", o.room)) return false;
            // The last backslash, the first unit included: "\a.exe" gives "".
            for (std::size_t n = length16(o.at); n > 0; --n) {
                if (o.at[n - 1] == u'\\') {
                    o.at[n - 1] = 0;
                    break;
                }
            }
            advance_to_terminator(o);
            return true;
        }
        case SpecToken::PID: append_pid(o); return true;
        case SpecToken::HOME: return append_folder(o, platform::CSIDL_PROFILE);
        case SpecToken::CACHE_DIR: return append_folder(o, platform::CSIDL_LOCAL_APPDATA);
        case SpecToken::COMPANY: append(o, build_config.company); return true;
        case SpecToken::PRODUCT: append(o, build_config.product); return true;
        case SpecToken::VERSION: append(o, build_config.version); return true;
        case SpecToken::FILE_VERSION: append(o, build_config.file_version); return true;
        case SpecToken::PRODUCT_VERSION: append(o, build_config.product_version); return true;
        case SpecToken::RANDOM:
            append_per_run(o, "ZORBEL_ONEFILE_RANDOM", make_random);
            return true;
        case SpecToken::TIME_US:
            append_per_run(o, "ZORBEL_ONEFILE_TIME_US", make_time_us);
            return true;
        case SpecToken::TIME:
            append_per_run(o, "ZORBEL_ONEFILE_START", make_time);
            return true;
    }
    platform::abort();
}

}  // namespace

bool expand_spec(char16* output, const char16* spec, std::size_t capacity) {
    if (capacity == 0) platform::abort();  // not even room for the terminator
    Output o{output, output, capacity};
    *o.at = 0;

    SpecScan scan;
    start_spec_scan(scan);
    for (; *spec; ++spec) {
        switch (scan_spec_unit(scan, *spec)) {
            case SpecStep::CLOSE: {
                const SpecTokenEntry* t = find_spec_token(scan.name, platform::_wcsicmp);
                if (!t || !append_token(o, t->token)) return false;
                if (t->strip) strip_backslashes(o);
                break;
            }
            case SpecStep::TOO_LONG: return false;
            case SpecStep::LITERAL:
                if (o.room <= 1) return false;
                *o.at++ = *spec;
                *o.at = 0;
                --o.room;
                break;
            case SpecStep::OPEN:
            case SpecStep::OPEN_AGAIN:
            case SpecStep::NAME: break;
        }
    }
    *o.at = 0;
    return true;
}

void make_full_path() {
    static char16 full[PATH_CHARS];
    std::uint32_t length = platform::GetFullPathNameW(target_directory, PATH_CHARS, full);
    if (length == 0 || length >= PATH_CHARS) platform::abort();
    for (std::uint32_t i = 0; i <= length; ++i) target_directory[i] = full[i];
}

void random_bytes(std::uint32_t seed, std::uint8_t bytes[RANDOM_BYTES]) {
    std::uint32_t x = seed != 0 ? seed : 1;
    for (std::size_t i = 0; i < RANDOM_BYTES; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
}

void encode_random(const std::uint8_t bytes[RANDOM_BYTES], char16 text[RANDOM_CHARS + 1]) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Three bytes make four characters; the last two bytes make three, the
    // third of them from the low four bits of the last byte (times four).
    std::size_t out = 0;
    for (std::size_t i = 0; i < RANDOM_BYTES; i += 3) {
        std::uint32_t group = std::uint32_t(bytes[i]) << 16;
        std::size_t present = RANDOM_BYTES - i < 3 ? RANDOM_BYTES - i : 3;
        if (present > 1) group |= std::uint32_t(bytes[i + 1]) << 8;
        if (present > 2) group |= bytes[i + 2];
        for (std::size_t k = 0; k <= present; ++k)
            text[out++] = static_cast<char16>(alphabet[(group >> (18 - 6 * k)) & 63]);
    }
    text[out] = 0;
}
