// entry_kind.h: whether a file can be the program a launcher of a target runs.
#pragma once

#include <string>

namespace satchel {

// Looks at the first bytes of the entry (up to 4 KiB, and the PE headers where
// they lie further on):
//   windows-x64: a PE32+ image for x86-64 that is an executable, not a DLL;
//   linux-x64:   an x86-64 ELF executable (ET_EXEC or ET_DYN, which covers
//                position-independent executables) or a file beginning "#!".
// Returns "" when the file fits, else a message saying what the file is and
// what the target runs, for example "an ELF executable for Linux; windows-x64
// runs only PE executables".  read_error receives the error of a file that
// cannot be opened or read, in which case the message is empty.
std::string check_entry_kind(const std::string& path, const std::string& target, std::string* read_error);

// The subsystem a PE executable asks for: PE_SUBSYSTEM_GUI, PE_SUBSYSTEM_CONSOLE,
// another value from its optional header, or 0 when the file is no PE image
// or cannot be read.
inline constexpr unsigned PE_SUBSYSTEM_GUI = 2;      // IMAGE_SUBSYSTEM_WINDOWS_GUI
inline constexpr unsigned PE_SUBSYSTEM_CONSOLE = 3;  // IMAGE_SUBSYSTEM_WINDOWS_CUI
unsigned pe_subsystem(const std::string& path);

}  // namespace satchel
