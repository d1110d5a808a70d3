// command_line.cpp: the child's command line, made from the launcher's own.
//
// The launcher's command line is split by the Windows rules, argument 0 is
// replaced by the launcher's full file name, and every argument is written
// back quoted so that the child splits it into the same strings:
//
//   launcher.exe a "b c" ""   =>   C:\Apps\launcher.exe a "b c" ""
//
// A launcher with fixed arguments puts them, expanded (child/fixed.h), between
// argument 0 and the launcher's own arguments, quoted the same way:
//
//   --arg "{APP}\main.js":  launcher.exe a  =>  C:\Apps\launcher.exe "C:\My Cache\main.js" a
//
// The line is at most CMDLINE_CHARS - 1 units.  One that would be longer is
// never cut short: the launcher ends before any child is started.
#include "child/command_line.h"

#include "buildcfg/buildcfg.h"
#include "child/fixed.h"
#include "child/windows_rules.h"

char16 command_line[CMDLINE_CHARS];

namespace {

std::size_t command_line_length;  // units in command_line, terminator excluded
char16 argument0[PATH_CHARS];     // the launcher's full file name, the child's argument 0

void append_separator() {
    if (command_line_length + 1 >= CMDLINE_CHARS) platform::abort();
    command_line[command_line_length++] = u' ';
    command_line[command_line_length] = 0;
}

void append_fixed_arguments() {
    // Static: 64 KiB, and only the main thread comes here.  An argument that
    // does not fit here would not fit the command line either.
    static char16 expanded[CMDLINE_CHARS];
    for_each_in_list(build_config.fixed_args, [](const char16* text) {
        if (!expand_fixed_text(expanded, CMDLINE_CHARS, text)) platform::abort();
        append_separator();
        append_quoted_argument(expanded);
    });
}

}  // namespace

void append_quoted_argument(const char16* argument) {
    if (!quote_argument(command_line, CMDLINE_CHARS, &command_line_length, argument))
        platform::abort();
}

void build_child_command_line() {
    int count = 0;
    char16** argv = platform::CommandLineToArgvW(platform::GetCommandLineW(), &count);
    if (!argv) platform::abort();

    command_line_length = 0;
    command_line[0] = 0;

    if (argument0[0] == 0) {
        if (platform::GetModuleFileNameW(argument0, PATH_CHARS) == 0) platform::abort();
        // A name the system cut to the buffer may come back unterminated.
        argument0[PATH_CHARS - 1] = 0;
    }
    // The name the launcher was started by (relative, without extension,
    // quoted) is not handed on: the child sees the launcher's full path.
    if (count > 0) argv[0] = argument0;

    for (int i = 0; i < count; ++i) {
        if (i > 0) append_separator();
        append_quoted_argument(argv[i]);
        if (i == 0) append_fixed_arguments();
    }
}
