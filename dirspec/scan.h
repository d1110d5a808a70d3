// scan.h: the form of a directory spec, apart from what its tokens stand for.
//
// Pure functions over UTF-16 units, with no platform call and no state of
// their own: the launcher's expansion takes a spec apart with them, and the
// packer judges a spec with the same ones, so that what the packer says about
// a spec's form is what the launcher does with it.
//
// One unit at a time:
//   - "{" starts a token name, also inside a name (the name so far is lost);
//   - "}" inside a name closes it;
//   - any other unit inside a name is part of the name;
//   - any other unit outside a name, "}" included, is a literal;
//   - a name still open at the end of the spec is dropped.
// For example "{a{HOME}\z" is the token HOME and the literals "\z" (the "{a"
// is dropped), "{TEMP}\a}b" is TEMP and "\a}b", "{TEMP}\x{abc" is TEMP and
// "\x" (the open "{abc" is dropped).
#pragma once

#include "launcher/limits.h"
#include "platform/platform.h"

#include <cstddef>

enum class SpecToken {
    TEMP, PROGRAM, PROGRAM_BASE, PROGRAM_DIR, PID, HOME, CACHE_DIR, COMPANY, PRODUCT,
    VERSION, FILE_VERSION, PRODUCT_VERSION, RANDOM, TIME_US, TIME
};

struct SpecTokenEntry {
    const char16* name;
    SpecToken token;
    bool strip;  // trailing backslashes of the output go after the value
};

// Every token, in the order they are listed to the user.
inline constexpr SpecTokenEntry SPEC_TOKENS[] = {
    {u"TEMP", SpecToken::TEMP, true},
    {u"PROGRAM", SpecToken::PROGRAM, false},
    {u"PROGRAM_BASE", SpecToken::PROGRAM_BASE, false},
    {u"PROGRAM_DIR", SpecToken::PROGRAM_DIR, false},
    {u"PID", SpecToken::PID, false},
    {u"HOME", SpecToken::HOME, true},
    {u"CACHE_DIR", SpecToken::CACHE_DIR, true},
    {u"COMPANY", SpecToken::COMPANY, false},
    {u"PRODUCT", SpecToken::PRODUCT, false},
    {u"VERSION", SpecToken::VERSION, false},
    {u"FILE_VERSION", SpecToken::FILE_VERSION, false},
    {u"PRODUCT_VERSION", SpecToken::PRODUCT_VERSION, false},
    {u"RANDOM", SpecToken::RANDOM, false},
    {u"TIME_US", SpecToken::TIME_US, false},
    {u"TIME", SpecToken::TIME, false},
};

// The token of a name, compared by the caller's case-insensitive compare (the
// launcher's C runtime one, which folds A to Z only); nullptr for a name that
// is no token, the empty one included.
const SpecTokenEntry* find_spec_token(const char16* name, int (*compare_ignoring_case)(const char16*, const char16*));

// What one unit of a spec is.
enum class SpecStep {
    LITERAL,     // a unit of the output
    OPEN,        // "{" with no name open: a name begins
    OPEN_AGAIN,  // "{" inside a name: the name so far is dropped, a new one begins
    NAME,        // a unit of the open name
    CLOSE,       // "}" closed the open name, which the scan's name now holds
    TOO_LONG,    // the open name outgrew TOKEN_NAME_CHARS - 1 units: no token has
                 // such a name, and the expansion fails here, without waiting
                 // for a closing brace (or the end of the spec)
};

// Where a scan stands.  name holds the open (or just closed) name, always
// terminated.
struct SpecScan {
    bool in_token;
    std::size_t name_length;
    char16 name[TOKEN_NAME_CHARS];
};

void start_spec_scan(SpecScan& scan);

// Takes the spec's next unit (not its terminator).  The expansion ends at
// TOO_LONG, and so does every judgement of a spec's form.
SpecStep scan_spec_unit(SpecScan& scan, char16 unit);
