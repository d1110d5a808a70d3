#include "tools/interrupt.h"

#include <csignal>
#include <initializer_list>

namespace satchel {

namespace {
volatile std::sig_atomic_t caught = 0;
extern "C" void on_signal(int) { caught = 1; }
}  // namespace

void catch_interrupts() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool interrupted() { return caught != 0; }

}  // namespace satchel
