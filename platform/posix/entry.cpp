// platform/posix: the program entry of the linux-x64 launcher.
#include "platform/posix/posix_internal.h"

#include <cstdint>

std::uint32_t run_launcher();
void load_build_config();

int main(int argc, char** argv) {
    load_build_config();
    posix::set_main_arguments(argc, argv);
    std::uint32_t status = run_launcher();
    posix::end_like_child(status);  // a child ended by a signal: the same signal
    platform::exit(int(status));
}
