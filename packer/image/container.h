// container.h: where the attached data lies in a file: a launcher of either
// target (ELF or PE), or a raw attached-data file; and what a launcher says
// about its own build configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace satchel {

// A file mapped read-only for the whole of its life.  A file that is not a
// regular one (a FIFO, a device) is refused before anything waits on it.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::string open(const std::string& path);  // "" or what went wrong
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Whether the file was cut short while it was mapped: the pages past its
    // new end then read as zeros, and whatever was read from them is void.
    bool lost() const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// What a launcher's own tables say about how it was configured.  Every value
// is read back from the file; one that cannot be read is left out.
struct LauncherFacts {
    bool record = false;  // a build configuration record was read
    // The six strings of the record, as the packer wrote them.
    std::optional<std::u16string> spec, company, product, version, file_version, product_version;
    // windows-x64: from the PE headers and the version resource.
    bool pe = false;
    std::uint16_t subsystem = 0;  // 2 GUI, 3 console
    std::optional<std::u16string> description;
    std::optional<std::u16string> copyright;  // LegalCopyright; none when the resource has none
    std::optional<std::array<std::uint16_t, 4>> fixed_file_version, fixed_product_version;
    bool icon = false;       // an icon group among the resources
    bool signature = false;  // an Authenticode certificate table
    // The start stamp: the attached data's identity (32 bytes of SHA-256) when
    // the launcher keeps one (--reuse stamp); empty for --reuse crc.  A
    // position that leads outside the read-only data reads as none.
    std::string stamp_identity;
    // The settings block of a launcher of the user's own: its options
    // (SETTING_* bits), the unpacks it keeps (0: every one) and the attached
    // data's identity; none for the shipped build's or an unreadable one.
    bool settings = false;
    std::uint32_t options = 0;
    std::uint32_t keep_versions = 0;
    std::string identity;
};

struct AttachedLocation {
    std::string kind;            // "linux-x64 launcher (ELF)", "windows-x64 launcher (PE)", "attached data"
    std::uint64_t offset = 0;    // of the 'KAY' header in the file
    std::uint64_t available = 0; // bytes from the frame's start to the end of its section or file
    LauncherFacts facts;         // for a launcher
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
// was made.  Where several places look like it, the first that a build
// configuration points to wins, else the first whose frame is whole (of the
// first few).  Every offset and size a header gives is checked against size
// first, and the time taken is linear in size whatever the headers say.
// A file whose headers place data past its end is refused as cut short.
std::string locate_attached_data(const std::uint8_t* data, std::size_t size, AttachedLocation* out);

// The PE headers' and resources' part of a windows-x64 launcher's facts:
// subsystem, signature, icon group, version resource.
void read_pe_facts(const std::uint8_t* data, std::size_t size, LauncherFacts* out);

}  // namespace satchel
