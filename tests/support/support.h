// support.h: what integration tests share: scratch directories, running
// programs (natively or under Wine), making attached data, packing launchers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

// A fresh directory below the build tree's scratch area, removed at the end
// unless SATCHEL_KEEP_SCRATCH is set.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

struct Result {
    int status = -1;        // exit status; 128 + signal when killed by a signal
    bool signaled = false;
    int signal = 0;
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunOptions {
    std::map<std::string, std::string> env;        // set (on top of the test's environment)
    std::vector<std::string> unset_env;            // removed
    std::string cwd;                               // empty: the test's own
    std::string stdin_data;
    int timeout_s = 300;
    // run_launcher only: argument 0 exactly as the launcher's creator writes
    // it (relative to cwd, say); empty: the launcher's full path.
    std::string argv0;
};

// Runs a program (no shell) and collects its output and status.  The packer
// (satchel_bin()) runs with PATH set to toolless_path() unless env sets it.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The targets the tests build for.
const std::vector<std::string>& targets();  // {"linux-x64", "windows-x64"}
bool is_windows(const std::string& target);

// Runs a launcher of the given target: natively, or under Wine through
// tests/wine-run.  For windows-x64, env and args reach the Windows process.
Result run_launcher(const std::string& target, const std::string& launcher,
                    const std::vector<std::string>& args = {}, const RunOptions& options = {});

// The directory where a windows-x64 launcher's CSIDL_LOCAL_APPDATA lands as
// a Linux path (in the tests' private Wine prefix), and the Linux cache
// directory the tests give linux-x64 launchers (XDG_CACHE_HOME).
std::string wine_local_appdata();
std::string wine_drive_c();
// Converts a Linux path to what Wine shows a Windows program (Z:\...).
std::string wine_path(const std::string& linux_path);

// One file record as the packer writes it.  crc: nullopt means "compute it"
// (CRC-32 with 1 in place of 0).
struct Record {
    std::u16string name;
    std::string contents;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> size;  // nullopt: contents.size()
};
// The decompressed record sequence (records, then an end record unless
// with_end is false).
std::string record_bytes(const std::vector<Record>& records, bool with_end = true);
// CRC-32 (zlib's), plain.
std::uint32_t crc32_of(const std::string& data);

// Compresses with the zstd command-line tool (streaming from a pipe, so no
// content size), with extra options such as "--no-check" or "-19".
std::string zstd_cli_compress(const std::string& data, const std::vector<std::string>& options = {});
// Attached data: the header, the frame, then the 16 trailing bytes the packer
// writes (five zero bytes, the 8-byte little-endian offset of that value from
// the start of the attached data, three zero bytes) unless trailer is false.
std::string attached_data(const std::string& frame, const std::string& header = "KAY",
                          bool trailer = true);

// Writes bytes to a file (creating parent directories).
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);

// satchel pack --attached-data FILE --output OUT --target TARGET --shipped [extra...]
// (the shipped build's configuration, which extra may override);
// fails the current test when the packer fails.
std::string pack_attached(const std::string& target, const std::string& attached_path,
                          const std::string& output, const std::vector<std::string>& extra = {});

// Path of the packer and of the sample child application for a target
// (built by the tests' CMake; see examples/).
std::string satchel_bin();
// An empty directory: a PATH with no program in it.
std::string toolless_path();
std::string build_dir();
std::string source_dir();

}  // namespace support
