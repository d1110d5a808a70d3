// container.h: where the attached data lies in a file: a launcher of either
// target (ELF or PE), or a raw attached-data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace satchel {

// A file mapped read-only for the whole of its life.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string open(const std::string& path);  // "" or what went wrong
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

struct AttachedLocation {
    std::string kind;            // "linux-x64 launcher (ELF)", "windows-x64 launcher (PE)", "attached data"
    std::uint64_t offset = 0;    // of the 'KAY' header in the file
    std::uint64_t available = 0; // bytes from the frame's start to the end of its section or file
    // The fixed arguments and variables (NAME=VALUE) of a launcher whose
    // build configuration record placed its attached data, as the packer was
    // given them; empty when it has none.  A list that does not lie whole in
    // the read-only data is left empty and lists_problem says so.
    std::vector<std::u16string> fixed_args, fixed_env;
    std::string lists_problem;
};

// Finds the attached data.  A launcher is read through its section table (for
// ELF the program headers when there is none).  Its build configuration record
// (buildcfg/image_config.h) names the place; failing that, the attached data is
// the header followed by a Zstandard frame in a read-only data section, so the
// search does not depend on how or by which version of the packer the launcher
// was made.  Where several places look like it, the first whose frame is whole
// wins.  Every offset and size a header gives is checked against size first.
std::string locate_attached_data(const std::uint8_t* data, std::size_t size, AttachedLocation* out);

}  // namespace satchel
