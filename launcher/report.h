// report.h: how the launcher reports its own failures.  A leaf: every
// subsystem reports through it, and it depends on platform.h alone.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// What must be over before the process ends: the decoder, while it runs
// ahead of the unpacking on a thread of its own (nullptr when none runs).
// Every report below and exit_launcher and abort_launcher run it first, so
// that no ending (nor a message window that waits for a click) leaves it
// running; the endings that can come while it runs go through them.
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

// Prints format, which holds one "%ls", with value in its place on standard
// error.  Returns; the caller ends the process.
void report_value(const char* format, const char16* value);

// From now on a message whose stream cannot take it (a GUI program started
// without streams) is shown in a message box with this title, the same text
// in UTF-16 without its final line feed, before the process ends as it
// would have.  Without it, such a message is lost.
void report_in_window(const char16* title);
