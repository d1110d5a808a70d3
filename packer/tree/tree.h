// tree.h: the files of an application directory, as the records that carry them.
#pragma once

#include "packer/tree/exclude.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace satchel {

struct SourceFile {
    std::string path;       // what is read: the file, or where its symbolic link leads
    std::string shown;      // APP_DIR/relative/path as the user wrote APP_DIR, for messages
    std::u16string name;    // the record name: relative, '\' between levels
    std::uint64_t size = 0; // bytes when the tree was read
};

struct TreeOptions {
    std::string target = "windows-x64";
    std::vector<ExcludePattern> excludes;  // matched before anything else is looked at
    std::set<std::string> leave_out;       // relative paths ('/') that are no part of the tree: the
                                           // packer's own staging file, when the output lies inside
};

struct TreeResult {
    std::vector<SourceFile> files;      // in record order, when problems is empty
    std::vector<std::string> problems;  // one message per problem, each naming its file
    std::uint64_t excluded = 0;         // files and directories left out by --exclude
    std::vector<bool> exclude_used;     // per pattern: whether it left out anything
};

// Reads the tree below app_dir and returns its files in record order: the
// entry first, then every other file by name (component by component, bytewise),
// so neither the listing order of the file system nor anything else changes the
// result.
//
// A path that an exclude pattern matches is left out before anything else is
// done with it: it is not read, not followed and not checked, and an excluded
// directory is not entered.
//
// The whole tree is checked before anything is refused, and every problem is
// named, each with its file: what a launcher of the target could not unpack
// faithfully or run:
//   - an entry that is missing, not a regular file, excluded, or not a program
//     of the target (see entry_kind.h), or (windows-x64) a .bat/.cmd;
//   - a name that is not valid UTF-8, holds '\' or ':', or exceeds 1023 UTF-16 units;
//   - an entry holding a '..' component, a leading separator or ':';
//   - a symbolic link that leads nowhere or outside app_dir, or to a directory
//     that holds the link itself (a loop); a link to a regular file or a
//     directory inside app_dir is packed as what it leads to;
//   - anything that is neither a directory nor a regular file;
//   - for windows-x64: names equal but for letter case, and names Windows cannot
//     create or would change (control characters, <>"|?*, device names such
//     as NUL, COM1 or COM¹, a trailing dot or space).
// Empty directories have no record and are left out.
TreeResult collect_tree(const std::string& app_dir, const std::string& entry, const TreeOptions& options);

// Upper-cases UTF-16 units one at a time, as the Windows file system compares names.
std::u16string fold_case(const std::u16string& name);

// Whether Windows opens a device for this name, whatever its extension:
// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9, and COM and LPT
// with a superscript one, two or three ("nul.txt" is NUL, "COM¹.log" is COM¹).
bool is_windows_device_name(const std::string& utf8_component);

}  // namespace satchel
