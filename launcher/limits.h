// limits.h: the fixed sizes of the launcher's buffers and waits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t PATH_CHARS = 4096;             // path buffers, terminator included
constexpr std::size_t CMDLINE_CHARS = 32768;         // the child's command line, terminator included
constexpr std::size_t NAME_CHARS = 1024;             // a record name, terminator included
constexpr std::size_t TOKEN_NAME_CHARS = 1024;       // a spec token name, terminator included
constexpr std::size_t ENV_NAME_CHARS = 40;           // a variable name, terminator included
constexpr std::size_t ENV_VALUE_CHARS = 32768;       // a variable value, terminator included
constexpr std::size_t STREAM_WINDOW = 131072;        // bytes of decompressed output per refill
constexpr std::size_t COPY_CHUNK = 32768;            // bytes of contents moved at once
// Directories remembered as existing.  A test build may remember fewer, so
// that small trees reach the end of the list.
#ifndef SATCHEL_KNOWN_DIRECTORIES_MAX
#define SATCHEL_KNOWN_DIRECTORIES_MAX 1024
#endif
constexpr int KNOWN_DIRECTORIES_MAX = SATCHEL_KNOWN_DIRECTORIES_MAX;
constexpr std::uint32_t CHILD_GRACE_MS = 5000;       // a console event's wait for the child
