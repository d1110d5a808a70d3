// platform/posix: a message in a window.  A linux-x64 launcher writes its
// messages to its streams and nothing else: it has no window to show one in.
#include "platform/platform.h"

#include <fcntl.h>

namespace platform {

bool std_stream_usable(std::uint32_t which) {
    int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool show_error_box(const char16*, const char16*) { return false; }

}  // namespace platform
