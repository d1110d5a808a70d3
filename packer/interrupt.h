// interrupt.h: stopping long work cleanly on an interrupt (SIGINT, SIGTERM or
// SIGHUP; a console event on Windows), so that the usual failure path removes
// every partial file (pack's staged output, the file extract is writing).  The
// host layer (packer/host) catches them.
#pragma once

namespace satchel {

void catch_interrupts();  // installs the handlers
bool interrupted();       // a signal has arrived

}  // namespace satchel
