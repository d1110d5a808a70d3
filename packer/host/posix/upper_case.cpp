// The packer's upper case of a UTF-16 unit on Linux (packer/host/host.h), from
// the C.UTF-8 locale's table as the building machine has it (made by
// packer/host/posix/generate/upper_case_table.cpp) rather than from the
// locale of the machine it runs on: a statically linked packer cannot load
// that (it may be another C library's, or missing, as in a bare root).
#include "packer/host/host.h"

#include <algorithm>
#include <iterator>

namespace satchel::host {

namespace {
#include "upper_case_table.inc"
}  // namespace

char16_t upper_case(char16_t unit) {
    const auto* end = std::end(upper_case_pairs);
    const auto* at = std::lower_bound(std::begin(upper_case_pairs), end, unit,
                                      [](const char16_t(&pair)[2], char16_t u) { return pair[0] < u; });
    return at != end && (*at)[0] == unit ? (*at)[1] : unit;
}

}  // namespace satchel::host
