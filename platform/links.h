// links.h: how a Windows layer tells a link from any other reparse point,
// and which levels of a path it looks at, for the platform layers that model
// Windows (win32, and the fake).  Each passes its own lookup of one name.
//
// A reparse point is a link when its tag is a name surrogate (the tag's bit
// 29, IsReparseTagNameSurrogate): it stands for another name of the file
// system, as a symbolic link (IO_REPARSE_TAG_SYMLINK, 0xA000000C), a junction
// or a volume mount point (IO_REPARSE_TAG_MOUNT_POINT, 0xA0000003) do.  Every
// other reparse point is the file or directory itself, whose data a filter
// provides: a file compact /exe made (IO_REPARSE_TAG_WOF, 0x80000017), a
// deduplicated one (IO_REPARSE_TAG_DEDUP, 0x80000013), a cloud placeholder
// (IO_REPARSE_TAG_CLOUD_*, 0x9000?01A).
//
// The user's own folders (the profile, the local application-data folder,
// the temporary directory) and whatever lies above them are the system's,
// links or not: a relocated profile is used as it is.  Below them, and below
// a path's root where it lies in none of them, a link at any level of a
// directory refuses the path, and a link in place of a file is never opened:
// a file made anew replaces it (open_name).
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

namespace links {

constexpr std::uint32_t NAME_SURROGATE = 0x20000000u;  // bit 29 of a reparse tag
inline bool is_name_surrogate(std::uint32_t tag) { return (tag & NAME_SURROGATE) != 0; }

// What one name is.  unseen: not there, or its attributes could not be read,
// so that the call itself decides, as for any name.  A reparse point whose
// tag cannot be read counts as a link.
enum class Entry { unseen, plain, reparse, link };
using Lookup = Entry (*)(const char16* path);

constexpr std::size_t FOLDERS = 3;    // profile, local application data, temporary
constexpr std::size_t CHARS = 4096;   // the longest path looked at, terminator included

// Zero-initialised storage is an empty set of folders and an empty cache.
struct Levels {
    char16 folders[FOLDERS][CHARS];
    std::size_t folder_lengths[FOLDERS];
    std::size_t folder_count;
    bool folders_added;
    // The directory looked at last, every level of it found there and none
    // a link: the files of one directory come one after another, so the
    // levels it shares with the next path are not looked at again.
    char16 clear[CHARS];
    std::size_t clear_length;
};

inline char16 fold(char16 c) { return c >= u'A' && c <= u'Z' ? char16(c + 32) : c; }

// One of the user's folders; trailing separators do not count.
inline void add_folder(Levels& levels, const char16* folder) {
    std::size_t n = 0;
    while (folder[n]) ++n;
    while (n > 0 && folder[n - 1] == u'\\') --n;
    if (n == 0 || n >= CHARS || levels.folder_count >= FOLDERS) return;
    for (std::size_t i = 0; i < n; ++i) levels.folders[levels.folder_count][i] = folder[i];
    levels.folder_lengths[levels.folder_count++] = n;
}

// The units of path[0, length) that are taken as they are: its root ("C:",
// "\\server\share", "\\?\C:") or, when longer, the deepest user's folder it
// lies in (letters compared without case, as the file system does).
//   "C:\Users\u\AppData\Local\App\1.0" with the folder C:\Users\u\AppData\Local
//     => 25, so App and App\1.0 are looked at
inline std::size_t trusted_length(const Levels& levels, const char16* path, std::size_t length) {
    std::size_t trusted = 0;
    if (length >= 2 && path[1] == u':') {
        trusted = 2;
    } else if (length >= 2 && path[0] == u'\\' && path[1] == u'\\') {
        int separators = 0;
        for (trusted = 0; trusted < length; ++trusted)
            if (path[trusted] == u'\\' && ++separators == 4) break;
    }
    for (std::size_t f = 0; f < levels.folder_count; ++f) {
        std::size_t n = levels.folder_lengths[f];
        if (n <= trusted || n > length || (n < length && path[n] != u'\\')) continue;
        std::size_t i = 0;
        while (i < n && fold(path[i]) == fold(levels.folders[f][i])) ++i;
        if (i == n) trusted = n;
    }
    return trusted;
}

// True when a level of path[0, length) below its trusted part is a link: each
// part ending before a separator, and the whole.  An unseen level ends the
// look (nothing can be seen below it).
inline bool link_on_the_way(Levels& levels, const char16* path, std::size_t length, Lookup lookup) {
    if (length >= CHARS) return true;
    std::size_t start = trusted_length(levels, path, length);
    if (length <= start) return false;

    // Levels shared with the directory found clear last.
    std::size_t same = 0;
    while (same < length && same < levels.clear_length && path[same] == levels.clear[same]) ++same;
    bool boundary = (same == length || path[same] == u'\\') &&
                    (same == levels.clear_length || levels.clear[same] == u'\\');
    if (!boundary)
        while (same > 0 && path[same] != u'\\') --same;
    if (same == length) return false;
    if (same > start) start = same;

    char16 work[CHARS];
    for (std::size_t i = 0; i < length; ++i) work[i] = path[i];
    for (std::size_t i = start + 1; i <= length; ++i) {
        if (i < length && path[i] != u'\\') continue;
        if (path[i - 1] == u'\\') continue;  // no name between two separators
        work[i] = 0;
        Entry e = lookup(work);
        if (i < length) work[i] = u'\\';
        if (e == Entry::link) return true;
        if (e == Entry::unseen) return false;
    }
    for (std::size_t i = 0; i < length; ++i) levels.clear[i] = path[i];
    levels.clear_length = length;
    return false;
}

// What CreateFileW does with the name it is given, once the levels above it
// are found clear.  A link at a file's own path is not the file, only a name
// for another one:
// - a file made anew (CREATE_ALWAYS) takes its place: the link is removed,
//   never what it stands for, and a new file is made where it was, as a file
//   that cannot be trusted is replaced rather than written to.  DeleteFileW
//   removes a link that is a file (a symbolic link to a file), and
//   RemoveDirectoryW one that is a directory (a junction, a volume mount
//   point, a symbolic link to a directory); each removes the link itself.
//   The new file is made with CREATE_NEW, so whatever takes the name in the
//   meantime is not opened either.  When the removal fails the open fails.
// - any other open is refused: nothing is read through a link.
// Anything else is opened as it is; a directory, for one, is refused by the
// open itself.
enum class Open { as_it_is, refuse, remove_file_link, remove_directory_link };

inline Open open_name(std::uint32_t disposition, Entry entry, bool directory) {
    if (entry != Entry::link) return Open::as_it_is;
    if (disposition != platform::CREATE_ALWAYS) return Open::refuse;
    return directory ? Open::remove_directory_link : Open::remove_file_link;
}

// The length of the directory part of path: up to its last separator after
// the first unit (a separator there is a root, not a level); 0 when none.
inline std::size_t parent_length(const char16* path, std::size_t length) {
    for (std::size_t i = length; i > 1; --i)
        if (path[i - 1] == u'\\') return i - 1;
    return 0;
}

}  // namespace links
