#include "packer/interrupt.h"

#include "packer/host/host.h"

namespace satchel {

void catch_interrupts() { host::catch_interrupts(); }

bool interrupted() { return host::interrupted(); }

}  // namespace satchel
