/*
 * Draws a one-line transfer status on standard error, overwriting it in place. Whether to draw is
 * settled once, at construction; update() then redraws if enough time has passed, and finish(),
 * which the destructor also runs, wipes the line. The rate is an average since construction, so
 * waiting before the first update lowers it.
 */
#include "packer/progress.h"

#include "packer/host/host.h"

#include <cstdio>

namespace satchel {

namespace {
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(200);
}

std::string format_bytes(double bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // Stops at TiB, the last unit; 1536 becomes 1.5 KiB.
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

bool Progress::terminal() { return host::stderr_is_terminal(); }

Progress::Progress(std::string label, std::uint64_t total, bool quiet)
    : label_(std::move(label)), total_(total), shown_(!quiet && terminal()), start_(Clock::now()),
      last_(start_ - REDRAW_EVERY) {}  // the first update draws at once

Progress::~Progress() { finish(); }

void Progress::update(std::uint64_t done) {
    if (!shown_) return;
    Clock::time_point now = Clock::now();
    if (now - last_ < REDRAW_EVERY) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    std::string line = label_ + "  " + format_bytes(double(done)) + " of " + format_bytes(double(total_)) +
                       "  " + format_bytes(rate) + "/s";
    // Without a rate there is nothing to divide by, and done above total_ would wrap the unsigned
    // subtraction.
    if (rate > 0 && done <= total_) {
        // Adding 0.5 rounds to nearest: 100 bytes at 40/s is 2.5 s, shown as 0:03.
        long left = long(double(total_ - done) / rate + 0.5);
        char buf[48];
        if (left >= 3600)
            std::snprintf(buf, sizeof buf, "  %ld:%02ld:%02ld left", left / 3600, left / 60 % 60, left % 60);
        else
            std::snprintf(buf, sizeof buf, "  %ld:%02ld left", left / 60, left % 60);
        line += buf;
    }
    // The escape erases what a longer previous line left behind.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) {
        std::fprintf(stderr, "\r\x1b[K");
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace satchel
