// unpack.cpp: the file records turned into files below the target directory.
//
// Every record is compared by CRC-32 with the file already at its target
// path.  A match leaves the file alone and only drains the record's contents
// from the stream; anything else recreates the file from the contents.  The
// checksum alone decides: sizes, times and attributes are never compared.
#include "payload/unpack.h"

#include "buildcfg/buildcfg.h"
#include "fsutil/crc32.h"
#include "fsutil/directories.h"
#include "launcher/report.h"
#include "payload/attached_data.h"
#include "payload/record.h"
#include "payload/stamp.h"
#include "dirspec/spec.h"

char16 child_path[PATH_CHARS];

// A record's name is a path below the target directory.  A name that could
// reach outside it, with a ".." level, a leading separator or a drive, comes
// only from damaged or hostile attached data and is refused like any other
// record that does not decode, before anything is done for it.  '/' counts as
// a separator as much as '\': the file systems of both targets take it so.
bool record_name_stays_inside(const char16* name, std::size_t length) {
    if (name[0] == u'\\' || name[0] == u'/') return false;
    if (length >= 2 && name[1] == u':') return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != u'\\' && name[i] != u'/') continue;
        if (i - start == 2 && name[start] == u'.' && name[start + 1] == u'.') return false;
        start = i + 1;
    }
    return true;
}

namespace {

// One of each, for the whole run: nothing is allocated per record.
char16 name[NAME_CHARS];                // the current record's name, terminated
std::uint8_t copy_buffer[COPY_CHUNK];   // one piece of contents on its way

std::size_t length16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

std::uint64_t read_le(std::size_t bytes) {
    std::uint8_t field[8];
    stream_read(field, bytes);
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i > 0; --i) v = v << 8 | field[i - 1];
    return v;
}

// The name, terminator included; its length.  A name that leaves no room
// for its terminator is a broken limit.
std::size_t read_name() { return stream_read_name(name, NAME_CHARS); }

// target_path := target_directory '\' name.  The backslash goes in whatever
// the directory ends with: "C:\a\" gives "C:\a\\name", "" gives "\name".
void build_target_path(std::size_t name_length) {
    std::size_t directory_length = length16(target_directory);
    if (directory_length + 1 + name_length + 1 > PATH_CHARS) abort_launcher();
    char16* out = target_path;
    for (std::size_t i = 0; i < directory_length; ++i) *out++ = target_directory[i];
    *out++ = u'\\';
    for (std::size_t i = 0; i <= name_length; ++i) *out++ = name[i];
}

void drain(std::uint64_t size) {
    while (size > 0) {
        std::size_t k = size < COPY_CHUNK ? static_cast<std::size_t>(size) : COPY_CHUNK;
        stream_read(copy_buffer, k);
        size -= k;
    }
}

void write_target(std::uint64_t size) {
    ensure_target_parents();
    platform::Handle file = platform::CreateFileW(target_path, platform::GENERIC_WRITE,
                                                  platform::FILE_SHARE_WRITE,
                                                  platform::CREATE_ALWAYS, 0);
    if (file == platform::INVALID_HANDLE_VALUE) {
        report_value("Error, failed to open '%ls' for writing.\n", target_path);
        exit_launcher(2);
    }
    while (size > 0) {
        std::size_t k = size < COPY_CHUNK ? static_cast<std::size_t>(size) : COPY_CHUNK;
        stream_read(copy_buffer, k);
        std::uint32_t written = 0;
        if (!platform::WriteFile(file, copy_buffer, static_cast<std::uint32_t>(k), &written)) {
            report_system_error("Error, couldn't unpack file to target path.",
                                platform::GetLastError());
            exit_launcher(2);
        }
        size -= k;
    }
    // Where a file takes its place only once complete (Linux), that happens
    // here, and can fail like a write.
    if (!platform::CloseHandle(file)) {
        report_system_error("Error, couldn't unpack file to target path.", platform::GetLastError());
        exit_launcher(2);
    }
}

}  // namespace

void unpack_files() {
    for (;;) {
        std::size_t name_length = read_name();
        if (name_length == 0) return;  // the end record
        if (!record_name_stays_inside(name, name_length)) fatal_error("Error, couldn't decode attached data.");
        build_target_path(name_length);
        if (child_path[0] == 0) {
            for (std::size_t i = 0; i < PATH_CHARS; ++i) {
                child_path[i] = target_path[i];
                if (target_path[i] == 0) break;
            }
        }
        std::uint64_t size = read_le(RECORD_SIZE_FIELD);
        auto crc = static_cast<std::uint32_t>(read_le(RECORD_CRC_FIELD));
        if (file_crc32(target_path) == crc) {
            drain(size);
        } else {
            if (record_pending) record_clear_way(name, name_length);
            write_target(size);
        }
        if (build_config.stamp_identity) stamp_note_file(name, name_length);
        if (record_pending) record_note_name(name, name_length);
    }
}
