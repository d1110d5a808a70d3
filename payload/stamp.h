// stamp.h: the start stamp, kept in the target directory by a launcher
// packed to keep one (build_config.stamp_identity set).
//
// After a start that went through every record, the launcher writes a stamp:
// the identity of its attached data and, for every record in order, its name
// and what a look at its file gave (size, last-write time, identity where the
// system has one).  A later start whose stamp names the same attached data,
// and whose every file still looks the same, goes straight to the child:
// nothing is decoded and no checksum computed.  Anything else, and the start
// unpacks as ever, then writes the stamp again.
//
// Layout, little-endian, no padding:
//
//   magic     8    "SATSTMP1"
//   identity  32   build_config.stamp_identity
//   count     4    records
//   then per record:
//     units   2    n, 1 <= n < NAME_CHARS
//     name    2n   UTF-16 units, none zero
//     size    8    the platform::FileStamp that the look at its file gave
//     time    8    once its record was unpacked
//     id      8
//   crc       4    CRC-32 of every byte before it
//
// The stamp is only ever a shortcut: a stamp that is missing, damaged, not
// the user's, of other attached data, or that lists a file that no longer
// looks as it did, sends the start the ordinary way.  A file whose last write
// is not older than the stamp's own could have changed within the clock's
// step without its time showing it, so it, too, sends the start the ordinary
// way, which compares contents.
#pragma once

#include "platform/platform.h"

#include <cstddef>

// The stamp's file name in the target directory.
extern const char16 STAMP_NAME[];

// True when the stamp vouches for every file: child_path then holds the first
// record's target path.  Touches nothing on disk.
bool stamp_vouches();

// Called by unpack_files once a record's file is in place (written or found
// matching), with target_path naming it and name its name.
void stamp_note_file(const char16* name, std::size_t length);

// Writes the stamp of the files noted, once every record has been unpacked.
// A stamp that cannot be written is left out: the next start unpacks as ever.
void stamp_write();
