#include "launcher/report.h"

namespace {
void (*before_ending)() = nullptr;

void run_before_ending() {
    void (*stop)() = before_ending;
    before_ending = nullptr;
    if (stop) stop();
}
}  // namespace

void set_before_ending(void (*stop)()) { before_ending = stop; }

void fatal_error(const char* message) {
    run_before_ending();
    platform::puts(message);
    platform::exit(2);
}

void exit_launcher(int status) {
    run_before_ending();
    platform::exit(status);
}

void abort_launcher() {
    run_before_ending();
    platform::abort();
}

void report_system_error(const char* message, std::uint32_t error_code) {
    char* text = nullptr;
    std::uint32_t length = platform::FormatMessageA(error_code, &text);
    if (length != 0) {
        // Drop the line ends the system puts after its text; those inside stay.
        for (std::uint32_t i = length; i > 0; --i) {
            if (text[i - 1] != '\r' && text[i - 1] != '\n') break;
            text[i - 1] = 0;
        }
    }
    platform::fprintf_stderr("%s ([Error %ld] %s)\n", message,
                             static_cast<long>(static_cast<std::int32_t>(error_code)),
                             text ? text : "");
    // The text buffer is the system's; the process ends right after this.
}

void spec_expand_failed(const char16* spec) {
    platform::fprintf_stderr_ls("Error, couldn't runtime expand spec '%ls'.\n", spec);
    platform::abort();
}
