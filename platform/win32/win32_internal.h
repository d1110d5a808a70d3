// win32_internal.h: what the files of the win32 layer share.
#pragma once

#include "platform/links.h"
#include "platform/platform.h"

#include <cstddef>

namespace platform {

// What one name is, and whether a level of path[0, length) below the user's
// folders is a link (win32.cpp; platform/links.h tells how).
links::Entry win32_look_up(const char16* path);
bool win32_link_on_the_way(const char16* path, std::size_t length);

}  // namespace platform
