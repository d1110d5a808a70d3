// interrupt.h: stopping long work cleanly on SIGINT, SIGTERM or SIGHUP, so that
// the usual failure path removes every partial file.
#pragma once

namespace satchel {

void catch_interrupts();  // installs the handlers
bool interrupted();       // a signal has arrived

}  // namespace satchel
