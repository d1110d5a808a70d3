// launch.h: starting the child, waiting for it, and console events.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// The C runtime's wide argument vector, kept by the run sequence at start.
extern char16** launcher_wargv;

// The running child's process handle; null before it starts and after it is
// closed.  Shared with on_console_event, which runs on a thread of its own.
extern platform::Handle child_process;

// Starts child_path with the launcher's arguments, waits for it and returns
// its exit code.  Does not return when the child cannot be started.
std::uint32_t launch_child();

// When set, called once the child has started, before the wait.
extern void (*child_started)();

// Gives a running child CHILD_GRACE_MS to end, then terminates it; always
// FALSE, so that the system's default handling follows.
int on_console_event(std::uint32_t control_type);
