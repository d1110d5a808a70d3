// scan.cpp: the scanning of a directory spec into literals and token names.
#include "dirspec/scan.h"

const SpecTokenEntry* find_spec_token(const char16* name, int (*compare_ignoring_case)(const char16*, const char16*)) {
    for (const SpecTokenEntry& t : SPEC_TOKENS)
        if (compare_ignoring_case(name, t.name) == 0) return &t;
    return nullptr;
}

void start_spec_scan(SpecScan& scan) {
    scan.in_token = false;
    scan.name_length = 0;
    scan.name[0] = 0;
}

SpecStep scan_spec_unit(SpecScan& scan, char16 unit) {
    if (unit == u'{') {
        SpecStep step = scan.in_token ? SpecStep::OPEN_AGAIN : SpecStep::OPEN;
        scan.in_token = true;
        scan.name_length = 0;
        scan.name[0] = 0;
        return step;
    }
    if (!scan.in_token) return SpecStep::LITERAL;  // "}" with no open name included
    if (unit == u'}') {
        scan.in_token = false;
        return SpecStep::CLOSE;
    }
    // Every token name is short, so a name that outgrows its buffer can
    // match none of them.
    if (scan.name_length + 1 >= TOKEN_NAME_CHARS) return SpecStep::TOO_LONG;
    scan.name[scan.name_length++] = unit;
    scan.name[scan.name_length] = 0;
    return SpecStep::NAME;
}
