// report.h: how the launcher reports its own failures.  A leaf: every
// subsystem reports through it, and it depends on platform.h alone.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// What must be over before the process ends: the decoder, while it runs
// ahead of the unpacking on a thread of its own (nullptr when none runs).
// fatal_error, exit_launcher and abort_launcher run it first, so that no
// ending leaves it running beside the exit; the endings that can come while
// it runs go through them.
void set_before_ending(void (*stop)());

// Writes message and a line feed to standard output, then exits with status 2.
[[noreturn]] void fatal_error(const char* message);

// platform::exit(status) and platform::abort(), once what runs beside the
// main thread has stopped.
[[noreturn]] void exit_launcher(int status);
[[noreturn]] void abort_launcher();

// Prints "message ([Error code] system text)" on standard error, the code as a
// signed 32-bit number and the text without its trailing line ends.  Returns;
// the caller exits with status 2.
void report_system_error(const char* message, std::uint32_t error_code);

// Prints "Error, couldn't runtime expand spec '<spec>'." on standard error and
// ends the process through abort.
[[noreturn]] void spec_expand_failed(const char16* spec);
