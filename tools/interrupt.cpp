/*
 * Passes both calls straight to the host layer, keeping no state.
 */
#include "tools/interrupt.h"

#include "tools/host/host.h"

namespace satchel {

void catch_interrupts() { host::catch_interrupts(); }

bool interrupted() { return host::interrupted(); }

}  // namespace satchel
