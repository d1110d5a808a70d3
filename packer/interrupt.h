// interrupt.h: stopping long work cleanly on an interrupt (SIGINT, SIGTERM or
// SIGHUP; a console event on Windows), so that the usual failure path removes
// every partial file (pack's staged output, the file extract is writing).  The
// host layer (packer/host) catches them.
#pragma once

namespace satchel {

void catch_interrupts();  // installs the handlers
bool interrupted();       // a signal has arrived
// The exit status after an interrupt: 130 for SIGINT, 143 for SIGTERM; on
// Windows STATUS_CONTROL_C_EXIT, as for a console program stopped by Ctrl+C.
int interrupt_exit_status();

}  // namespace satchel
