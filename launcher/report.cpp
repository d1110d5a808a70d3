#include "launcher/report.h"

namespace {

// The title of the window a message goes to when its stream cannot take it;
// null: none, the message goes to its stream whatever leads from there.
const char16* window_title = nullptr;

// The text of that window, built in UTF-16.  A longer message is cut.
constexpr std::size_t WINDOW_TEXT_CHARS = 8192;
char16 window_text[WINDOW_TEXT_CHARS];
std::size_t window_length = 0;

// Whether the message for stream goes to the window instead.
bool for_window(std::uint32_t stream) { return window_title && !platform::std_stream_usable(stream); }

// Narrow text is the launcher's own messages (ASCII) and the system's text
// of an error code, taken unit for unit.
void add(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && window_length + 1 < WINDOW_TEXT_CHARS; ++i)
        window_text[window_length++] = char16(static_cast<unsigned char>(text[i]));
}
void add(const char* text) {
    std::size_t length = 0;
    while (text[length]) ++length;
    add(text, length);
}
void add(const char16* text) {
    for (; *text && window_length + 1 < WINDOW_TEXT_CHARS; ++text) window_text[window_length++] = *text;
}

// Shows what was added, without its final line feed; true when it was shown.
bool show_window() {
    while (window_length > 0 && window_text[window_length - 1] == u'\n') --window_length;
    window_text[window_length] = 0;
    return platform::show_error_box(window_title, window_text);
}

// format with its one "%ls" replaced by value, in the window; true when shown.
bool value_in_window(const char* format, const char16* value) {
    const char* at = format;
    while (*at && !(at[0] == '%' && at[1] == 'l' && at[2] == 's')) ++at;
    add(format, std::size_t(at - format));
    if (*at) {
        add(value);
        add(at + 3);
    }
    return show_window();
}

void (*before_ending)() = nullptr;

// Every report is followed by the end of the process, so what must be over
// before it ends is stopped before the report, a window that waits for a
// click included.
void run_before_ending() {
    void (*stop)() = before_ending;
    before_ending = nullptr;
    if (stop) stop();
}

}  // namespace

void report_in_window(const char16* title) { window_title = title; }

void set_before_ending(void (*stop)()) { before_ending = stop; }

void exit_launcher(int status) {
    run_before_ending();
    platform::exit(status);
}

void abort_launcher() {
    run_before_ending();
    platform::abort();
}

void fatal_error(const char* message) {
    run_before_ending();
    bool shown = false;
    if (for_window(platform::STD_OUTPUT_HANDLE)) {
        add(message);
        shown = show_window();
    }
    if (!shown) platform::puts(message);
    platform::exit(2);
}

void report_system_error(const char* message, std::uint32_t error_code) {
    run_before_ending();
    char* text = nullptr;
    std::uint32_t length = platform::FormatMessageA(error_code, &text);
    if (length != 0) {
        // Drop the line ends the system puts after its text; those inside stay.
        for (std::uint32_t i = length; i > 0; --i) {
            if (text[i - 1] != '\r' && text[i - 1] != '\n') break;
            text[i - 1] = 0;
        }
    }
    const long code = static_cast<long>(static_cast<std::int32_t>(error_code));
    if (for_window(platform::STD_ERROR_HANDLE)) {
        char number[32];
        platform::snprintf(number, sizeof number, "%ld", code);
        add(message);
        add(" ([Error ");
        add(number);
        add("] ");
        add(text ? text : "");
        add(")");
        if (show_window()) return;
    }
    platform::fprintf_stderr("%s ([Error %ld] %s)\n", message, code, text ? text : "");
    // The text buffer is the system's; the process ends right after this.
}

void report_value(const char* format, const char16* value) {
    run_before_ending();
    if (for_window(platform::STD_ERROR_HANDLE) && value_in_window(format, value)) return;
    platform::fprintf_stderr_ls(format, value);
}

void spec_expand_failed(const char16* spec) {
    report_value("Error, couldn't runtime expand spec '%ls'.\n", spec);
    platform::abort();
}
