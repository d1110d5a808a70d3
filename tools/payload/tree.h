// tree.h: the files of an application directory, as the records that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace satchel {

struct SourceFile {
    std::string path;       // what is read: the file, or where its symbolic link leads
    std::string shown;      // APP_DIR/relative/path as the user wrote APP_DIR, for messages
    std::u16string name;    // the record name: relative, '\' between levels
    std::uint64_t size = 0; // bytes when the tree was read
};

// Reads the tree below app_dir and returns its files in record order: the
// entry first, then every other file by name (component by component, bytewise),
// so neither the listing order of the file system nor anything else changes the
// result.  Refuses, with a message naming the file, what a launcher of the target
// could not unpack faithfully:
//   - an entry that is missing, not a regular file, or (windows-x64) a .bat/.cmd;
//   - a name that is not valid UTF-8, holds '\' or ':', or exceeds 1023 UTF-16 units;
//   - an entry holding a '..' component, a leading separator or ':';
//   - a symbolic link that does not lead to a regular file inside app_dir;
//   - anything that is neither a directory nor a regular file;
//   - for windows-x64: names equal but for letter case, and names Windows cannot
//     create or would change (control characters, <>"|?*, device names such
//     as NUL or COM1, a trailing dot or space).
// Empty directories have no record and are left out.  Returns "" on success.
std::string collect_tree(const std::string& app_dir, const std::string& entry, const std::string& target,
                         std::vector<SourceFile>* files);

// Upper-cases UTF-16 units one at a time, as the Windows file system compares names.
std::u16string fold_case(const std::u16string& name);

}  // namespace satchel
