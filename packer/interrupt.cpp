/*
 * Passes the three interrupt calls straight to the host layer, keeping no state here.
 */
#include "packer/interrupt.h"

#include "packer/host/host.h"

namespace satchel {

void catch_interrupts() { host::catch_interrupts(); }

bool interrupted() { return host::interrupted(); }

int interrupt_exit_status() { return host::interrupt_exit_status(); }

}  // namespace satchel
