// stamp.cpp: the start stamp (layout and rules in stamp.h).
#include "payload/stamp.h"

#include "buildcfg/buildcfg.h"
#include "fsutil/crc32.h"
#include "fsutil/directories.h"
#include "launcher/limits.h"
#include "payload/growing_bytes.h"
#include "payload/unpack.h"
#include "dirspec/spec.h"

#include <cstdint>
#include <cstring>

// Lets a start skip unpacking when a small file in the target directory still describes every
// unpacked file. stamp_vouches maps that file and hands its bytes to files_as_stamped, which
// rebuilds each path in target_path and compares a fresh look at the file with the stored one. On
// the writing side, unpack_files calls stamp_note_file after each record to grow one buffer, and
// stamp_write completes it with the count and the checksum. Both sides overwrite the shared
// target_path, and set_target_directory must have run before set_target_path adds a name.
const char16 STAMP_NAME[] = u".satchel-stamp";

namespace {

constexpr char STAMP_MAGIC[8] = {'S', 'A', 'T', 'S', 'T', 'M', 'P', '1'};
constexpr std::size_t HEAD_SIZE = sizeof STAMP_MAGIC + STAMP_IDENTITY_SIZE + 4;
// Comes to 26 bytes, what an entry takes besides the 2n bytes of its name.
constexpr std::size_t ENTRY_FIXED = 2 + 3 * 8;  // units, size, time, id
constexpr std::size_t CRC_SIZE = 4;

std::size_t length16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// target_path := target_directory '\' name; false when it does not fit.
// (The directory part is written once: `directory_length` keeps its size.)
std::size_t directory_length = 0;
// Leaves target_path without a terminator, which set_target_path adds after the name. The 2 makes
// room for the backslash and that terminator.
bool set_target_directory() {
    directory_length = length16(target_directory);
    if (directory_length + 2 > PATH_CHARS) return false;
    std::memcpy(target_path, target_directory, directory_length * sizeof(char16));
    target_path[directory_length] = u'\\';
    return true;
}
bool set_target_path(const char16* name, std::size_t length) {
    if (directory_length + 1 + length + 1 > PATH_CHARS) return false;
    std::memcpy(target_path + directory_length + 1, name, length * sizeof(char16));
    target_path[directory_length + 1 + length] = 0;
    return true;
}

std::uint64_t get_le(const std::uint8_t* p, std::size_t bytes) {
    std::uint64_t v = 0;
    // Works from the highest byte down: the bytes 34 12 give 0x12 first, then 0x1200 | 0x34 =
    // 0x1234.
    for (std::size_t i = bytes; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}

// Written out, so that the compiler makes one load of it.
std::uint64_t get_le64(const std::uint8_t* p) {
    return std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 | std::uint64_t(p[3]) << 24 |
           std::uint64_t(p[4]) << 32 | std::uint64_t(p[5]) << 40 | std::uint64_t(p[6]) << 48 |
           std::uint64_t(p[7]) << 56;
}

// Whether the stamp's bytes vouch for every file, the stamp itself last
// written at stamp_time; child_path holds the first file's path when so.
bool files_as_stamped(const std::uint8_t* p, std::size_t size, std::uint64_t stamp_time) {
    if (size < HEAD_SIZE + CRC_SIZE) return false;
    const std::size_t end = size - CRC_SIZE;
    // Checked before any field is used, so a stamp that was only partly written stops here.
    if (crc32(p, end) != get_le(p + end, CRC_SIZE)) return false;
    if (std::memcmp(p, STAMP_MAGIC, sizeof STAMP_MAGIC) != 0) return false;
    if (std::memcmp(p + sizeof STAMP_MAGIC, build_config.stamp_identity, STAMP_IDENTITY_SIZE) != 0) return false;
    std::uint64_t count = get_le(p + sizeof STAMP_MAGIC + STAMP_IDENTITY_SIZE, 4);
    // Without an entry there would be no first file to put in child_path.
    if (count == 0) return false;
    std::size_t at = HEAD_SIZE;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (end - at < ENTRY_FIXED) return false;
        std::size_t units = std::size_t(get_le(p + at, 2));
        // What is left must hold the fixed fields and the name: with 32 bytes left, (32 - 26) / 2
        // = 3 units at most. This also keeps at from passing end, so end - at cannot wrap in the
        // next round.
        if (units == 0 || units >= NAME_CHARS || (end - at - ENTRY_FIXED) / 2 < units) return false;
        at += 2;
        // The name straight into target_path; one that holds a zero unit or
        // could lead outside the target directory is no stamp of ours.
        if (directory_length + 1 + units + 1 > PATH_CHARS) return false;
        // Points into target_path just after the backslash, so decoding the name also builds the
        // path to look at.
        char16* name = target_path + directory_length + 1;
        for (std::size_t k = 0; k < units; ++k, at += 2) {
            name[k] = char16(p[at] | p[at + 1] << 8);
            if (name[k] == 0) return false;
        }
        name[units] = 0;
        if (!record_name_stays_inside(name, units)) return false;
        platform::FileStamp now;
        if (!platform::GetFileAttributesExW(target_path, &now)) return false;
        if (now.size != get_le64(p + at) || now.time != get_le64(p + at + 8) || now.id != get_le64(p + at + 16))
            return false;
        // Equal times are refused too: with the stamp at 50, a file at 50 fails and one at 49
        // passes.
        if (now.time >= stamp_time) return false;
        at += 24;
        if (i == 0) std::memcpy(child_path, target_path, (length16(target_path) + 1) * sizeof(char16));
    }
    // Bytes left between the last entry and the checksum mean that count and entries disagree.
    return at == end;
}

// The stamp as it is being made: grown by doubling, kept for the process.
GrowingBytes made;  // not whole also once a file could not be looked at
std::uint32_t made_count = 0;

void put_le(std::uint64_t v, std::size_t bytes) {
    std::uint8_t field[8];
    for (std::size_t i = 0; i < bytes; ++i) field[i] = std::uint8_t(v >> (8 * i));
    made.put(field, bytes);
}

}  // namespace

bool stamp_vouches() {
    using namespace platform;
    if (!set_target_directory() || !set_target_path(STAMP_NAME, length16(STAMP_NAME))) return false;
    FileStamp own;
    // The last test refuses a size that std::size_t cannot hold, as can happen in a 32-bit
    // process.
    if (!GetFileAttributesExW(target_path, &own) || own.size < HEAD_SIZE + CRC_SIZE ||
        own.size != std::uint64_t(std::size_t(own.size)))
        return false;
    Handle file = CreateFileW(target_path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool vouches = false;
    std::uint64_t size = 0;
    // The open file must have the size seen by the look before it; otherwise it changed in between
    // and own.time may not belong to these bytes.
    if (GetFileSizeEx(file, &size) && size == own.size) {
        if (Handle mapping = CreateFileMappingW(file, size)) {
            if (const void* view = MapViewOfFile(mapping)) {
                vouches = files_as_stamped(static_cast<const std::uint8_t*>(view), std::size_t(size), own.time);
                UnmapViewOfFile(view);
            }
            CloseHandle(mapping);
        }
    }
    CloseHandle(file);
    // files_as_stamped may have stored the first path before a later entry failed. unpack_files
    // fills child_path only while it is empty, so it must be emptied here.
    if (!vouches) child_path[0] = 0;
    return vouches;
}

void stamp_note_file(const char16* name, std::size_t length) {
    if (!made.whole) return;
    platform::FileStamp now;
    if (!platform::GetFileAttributesExW(target_path, &now)) {
        made.whole = false;
        return;
    }
    if (made.size == 0) {
        made.put(STAMP_MAGIC, sizeof STAMP_MAGIC);
        made.put(build_config.stamp_identity, STAMP_IDENTITY_SIZE);
        put_le(0, 4);  // the count, filled in at the end
    }
    put_le(length, 2);
    for (std::size_t i = 0; i < length; ++i) put_le(name[i], 2);
    put_le(now.size, 8);
    put_le(now.time, 8);
    put_le(now.id, 8);
    ++made_count;
}

void stamp_write() {
    using namespace platform;
    if (!made.whole || made_count == 0) return;
    for (std::size_t i = 0; i < 4; ++i) made.data[sizeof STAMP_MAGIC + STAMP_IDENTITY_SIZE + i] = std::uint8_t(made_count >> (8 * i));
    put_le(crc32(made.data, made.size), CRC_SIZE);
    if (!made.whole || !set_target_directory() || !set_target_path(STAMP_NAME, length16(STAMP_NAME))) return;
    // A file of the launcher's own, no program: FILE_ATTRIBUTE_NORMAL.
    Handle file = CreateFileW(target_path, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return;
    for (std::size_t at = 0; at < made.size;) {
        std::size_t k = made.size - at < COPY_CHUNK ? made.size - at : COPY_CHUNK;
        std::uint32_t written = 0;
        if (!WriteFile(file, made.data + at, std::uint32_t(k), &written) || written == 0) break;
        at += written;
    }
    // A stamp cut short fails its checksum at the next start.
    CloseHandle(file);
}
