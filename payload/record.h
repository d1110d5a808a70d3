// record.h: the record of an unpack and the lock of its directory, kept in
// the target directory by a launcher of the user's own that prunes or
// removes earlier versions (record_kept()).
//
// The lock file is never replaced: every launcher of the directory opens the
// same file.  A launcher holds it shared from before it looks at the first
// file (the stamp, or the first checksum) until its child ends; the child
// inherits it, so that a child that outlives its launcher still holds it.
// Whoever removes anything from the directory holds it exclusively, taken
// without waiting: when another launcher holds it, the work is left to a
// later start.
//
// The record names what the last complete unpack put in the directory: the
// product, company and version, the attached data's identity, and the names
// of its files.  A start whose record is its own (the same identity and
// values) writes nothing and removes nothing.  Any other start, after its
// unpack, removes the files the record names and this payload lacks, and the
// directories they leave empty, and once its child runs the unpacks of
// earlier versions beside it (versions.h); then it writes its own record, by
// a new file that takes the record's name, last: a start killed before that
// finds the old record and does the work again.  Files the application made
// itself are in no record and stay.  Names compare as the target's file
// system compares them (platform::compare_file_names), and only what the
// platform would reuse is removed, never through a link (remove_entry).
//
// Layout, little-endian, no padding:
//
//   magic      8    "SATRCRD1"
//   size       4    bytes of the whole record
//   count      4    names
//   identity   32   build_config.identity
//   product    2+2n n < RECORD_TEXT_UNITS, then n UTF-16 units
//   company    2+2n
//   version    2+2n
//   head crc   4    CRC-32 of every byte before it
//   then per name, in the order of the payload's records:
//     units    2    n, 1 <= n < NAME_CHARS
//     name     2n   UTF-16 units, none zero; a name that could lead outside
//                   the directory makes the record no record
//   crc        4    CRC-32 of every byte before it
//
// A record is read whole only when it is not the start's own, and taken only
// when every field checks: one that is damaged, cut short, longer than
// RECORD_BYTES_MAX, not the user's or writable by others counts as none, and
// then nothing is pruned.
#pragma once

#include "platform/platform.h"

#include <cstddef>

// The files the launcher keeps in the target directory.
extern const char16 RECORD_NAME[];      // the record
extern const char16 RECORD_NEW_NAME[];  // the next record, until it takes RECORD_NAME
extern const char16 LOCK_NAME[];        // the lock

constexpr std::size_t RECORD_TEXT_UNITS = 2048;            // product, company, version: fewer units each
constexpr std::size_t RECORD_BYTES_MAX = std::size_t(1) << 28;  // a longer record is none

// Whether this launcher keeps a record: one of the user's own that prunes or
// keeps only some versions.
bool record_kept();

// Takes the directory's lock shared (making the target directory if it is
// not there yet) and reads the record.  True when this start has work to do
// for the record: its unpack is not the one recorded.  False when it is, or
// when no lock could be had (then nothing is removed or written).
bool record_begin();

// Set by record_begin: unpack_files notes every record's name, and clears
// the way of each file it writes.
extern bool record_pending;

// A record's name, noted once its file is in place (written or matching).
void record_note_name(const char16* name, std::size_t length);

// Before a record's file is written: what the recorded unpack has in its
// way (a file at a level of its name, or files below its name) is removed.
void record_clear_way(const char16* name, std::size_t length);

// After a complete unpack: the files the record names and this payload
// lacks are removed, under the exclusive lock, which then goes back to
// shared.  When the lock cannot be had, the work is left to a later start.
void record_after_unpack();

// Once the child runs: the unpacks of earlier versions (versions.h), then
// the record of this one.
void record_after_start();

// Whether the record at path (of another directory) is one of this product
// and company, by its head.
bool record_of_this_product(const char16* path);
