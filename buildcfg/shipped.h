// shipped.h: the configuration of the shipped build.  The packer uses these
// values unless it is told otherwise.
#pragma once

namespace shipped {
inline constexpr char spec[] = "{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2";
inline constexpr char company[] = "SORVAN";
inline constexpr char product[] = "SORVAN Studio Setup";
inline constexpr char version[] = "1.43.2.0";
inline constexpr char file_version[] = "1.43.2.0";
inline constexpr char product_version[] = "1.43.2.0";
}  // namespace shipped
