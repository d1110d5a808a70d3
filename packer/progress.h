// progress.h: one line of progress on a terminal for long work.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace satchel {

// Shows "LABEL  12.5 MiB of 130.0 MiB  41.2 MiB/s  0:03 left" on standard
// error, rewritten in place at most a few times a second.  Shows nothing when
// quiet or when standard error is not a terminal.
class Progress {
public:
    Progress(std::string label, std::uint64_t total, bool quiet);
    ~Progress();
    void update(std::uint64_t done);
    void finish();  // clears the line

    static bool terminal();  // standard error is a terminal

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    std::uint64_t total_;
    bool shown_;
    bool drawn_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

std::string format_bytes(double bytes);  // "12.5 MiB"

}  // namespace satchel
