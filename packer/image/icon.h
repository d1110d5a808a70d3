// icon.h: the icon of a windows-x64 launcher.
#pragma once

#include <string>

namespace satchel {

// The default icon, drawn here: a leather satchel with a brass buckle, at
// 16, 32 and 48 pixels in 32-bit colour with alpha.  The bytes of an .ico file.
std::string default_icon();

// Checks that bytes are an .ico file that the resource compiler can take:
// returns "" or what is wrong with it.
std::string check_icon(const std::string& bytes);

}  // namespace satchel
