// image.h: writing a launcher from a prebuilt launcher image, without any
// toolchain.  The image formats' parts are in pe_image.cpp and elf_image.cpp;
// the record they fill in is described in buildcfg/image_config.h.
#pragma once

#include "packer/config.h"

#include <cstdint>
#include <string>

namespace satchel {

namespace host {
class File;
class OutputFile;
}

// A launcher as three pieces: head, then the attached data file's bytes
// unchanged, then tail.  checksum_at is the file offset of the PE checksum,
// which the writer computes over the whole file, or 0 for none.
struct LauncherPlan {
    std::string head;
    std::uint64_t data_size = 0;
    std::string tail;
    std::uint64_t checksum_at = 0;
};

// What goes into the added read-only data: the six strings of the build
// configuration (UTF-16, each closed by a zero unit), the lists of fixed
// arguments and variables when there are any, padded to 16 bytes, then the
// attached data.  The offsets are from the start of strings; a list's is 0
// when there is none (the spec's string lies there).
struct ConfigBlock {
    std::string strings;
    std::uint64_t string_offsets[6] = {};
    std::uint64_t fixed_args_offset = 0;
    std::uint64_t fixed_env_offset = 0;
    std::uint64_t stamp_offset = 0;  // the payload's identity, when the launcher keeps a stamp; 0: none
    std::uint64_t settings_offset = 0;  // the settings block (buildcfg/image_config.h), when there is one; 0: none
    std::uint64_t data_size = 0;  // the attached data follows strings
};
// identity: the attached data's SHA-256, for a launcher that keeps a start
// stamp (config.reuse "stamp") or has settings; nullptr otherwise.
ConfigBlock make_config_block(const LauncherConfig& config, std::uint64_t data_size,
                              const std::uint8_t* identity = nullptr);

// The file offset of the image's one placeholder record, or a message.
std::string find_config_record(const std::string& image, std::uint64_t* offset);

// Fills in the record at record_offset of image, which lies at image-relative
// address record_address, for a block placed at block_address.
void fill_config_record(std::string& image, std::uint64_t record_offset, std::uint64_t record_address,
                        const ConfigBlock& block, std::uint64_t block_address);

// The format parts: take the image, return "" and the plan, or a message.
std::string plan_pe_launcher(std::string image, const LauncherConfig& config, const ConfigBlock& block,
                             LauncherPlan* plan);
std::string plan_elf_launcher(std::string image, const ConfigBlock& block, LauncherPlan* plan);

// The PE checksum: 16-bit words summed with end-around carry, the checksum
// field itself left out (as zero), plus the file's length.
class PeChecksum {
public:
    void add(const char* data, std::size_t n);
    std::uint32_t finish() const;

private:
    std::uint64_t sum_ = 0;
    std::uint64_t length_ = 0;
    int odd_ = -1;  // a byte waiting for its partner
};

// The prebuilt image for a target: <satchel's directory>/../lib/satchel/<target>/
// launcher (linux-x64) or launcher.exe / launcher-console.exe (windows-x64),
// or $SATCHEL_LIB_DIR/<target>/... instead.
std::string launcher_image_path(const std::string& target, bool console);

// "" when the staged output's path can be written: nothing is there, or a
// regular file (not a link, directory, FIFO or device).
std::string check_output(const host::OutputFile& output);

// Reaches the output's directory (making the levels that are missing), checks
// what is at the output and creates its staging file (see host::OutputFile),
// before any long work, so that an output that cannot be written is known at
// once; "" or a message with the system's reason.
std::string stage_output(const std::string& output, host::OutputFile* staged);

// Makes the scratch file that holds the attached data while a pack makes it:
// beside the staged output, reached by its descriptor alone (no name leads to
// it), gone with *scratch.  "" or a message.
std::string stage_scratch(host::OutputFile& output, host::File* scratch);

// Checks that a launcher for config can be written, before any long work: the
// image is there and readable, is one the packer can fill in, and takes the
// configuration (for windows-x64 the icon too).  "" or a message.
std::string check_launcher(const LauncherConfig& config, bool console);

// Writes a launcher for config.target around the attached data (header,
// frame and trailing bytes, used unchanged) into the staged output, then
// renames it into place: the output appears whole or not at all.  Nothing
// depends on the time or on paths, so the same inputs give the same bytes.
// The data is the file at attached_data_path, opened once (a FIFO refused
// before it is opened), or the open file in, read by its descriptor alone;
// data_shown names it in messages.  Returns "" or a message.
std::string write_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                           host::OutputFile& output, bool console);
std::string write_launcher(const LauncherConfig& config, const host::File& in, const std::string& data_shown,
                           host::OutputFile& output, bool console);

}  // namespace satchel
