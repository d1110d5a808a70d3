// The reporting operations: what reaches which stream, and how they end.
#include "buildcfg/buildcfg.h"
#include "launcher/report.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Runs the reporting operations inside fake::run, which turns a return, an exit or an abort into
// an Outcome the test can inspect. Each test resets the fake platform first, then compares the way
// the call ended and the text captured on standard output and standard error. The stream matters
// as much as the wording: a system error and a failed spec go to standard error, a fatal error to
// standard output. The configuration attaches no data, since nothing here unpacks.
BuildConfig build_config = {u"C:\\t", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

const char* const MESSAGE = "Error, couldn't unpack file to target path.";

struct SystemErrorCase {
    const char* what;
    std::uint32_t code;
    // When set, the expected line keeps the empty place after the bracketed code, as it does for a
    // code that has no text.
    bool text_fails;  // FormatMessageA itself fails
    const char* line;
};

// The unsigned code is printed as a signed 32-bit number: 0xE0000001 is 3758096385, and less
// 4294967296 that gives -536870911.
TEST(ReportSystemError, PrintsOneLineWithSignedCodeAndTrimmedText) {
    const SystemErrorCase cases[] = {
        {"text ending in CR LF", 112, false,
         "Error, couldn't unpack file to target path. ([Error 112] There is not enough space on "
         "the disk.)\n"},
        {"text made only of line ends", 0xE0000001u, false,
         "Error, couldn't unpack file to target path. ([Error -536870911] )\n"},
        {"all bits set, no text", 4294967295u, false,
         "Error, couldn't unpack file to target path. ([Error -1] )\n"},
        {"largest positive code", 2147483647u, false,
         "Error, couldn't unpack file to target path. ([Error 2147483647] )\n"},
        {"smallest negative code", 2147483648u, false,
         "Error, couldn't unpack file to target path. ([Error -2147483648] )\n"},
        {"the system gives no text", 5, true,
         "Error, couldn't unpack file to target path. ([Error 5] )\n"},
    };
    for (const SystemErrorCase& c : cases) {
        fake::reset();
        if (c.text_fails) fake::fail(fake::Call::FormatMessageA, 1, 317);
        std::uint32_t code = c.code;
        fake::Outcome o = fake::run([code] {
            report_system_error(MESSAGE, code);
            // 7 can come back only if report_system_error returned, so an exit or abort inside it
            // fails the check below.
            return 7;
        });
        // It returns: ending the process is the caller's part.
        EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 7)) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(fake::state().err, c.line) << c.what;
        EXPECT_EQ(fake::state().out, "") << c.what;
    }
}

TEST(FatalError, WritesTheMessageAndOneLineFeedToStandardOutputThenExits2) {
    fake::reset();
    fake::Outcome o = fake::run([] {
        fatal_error("Error, couldn't allocate memory.");
        // Reached only if fatal_error returns, which would end the run as Returned and fail the
        // Exited check.
        return 0;
    });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().out, "Error, couldn't allocate memory.\n");
    EXPECT_EQ(fake::state().err, "");
}

TEST(SpecExpandFailed, NamesTheSpecAsGivenOnStandardErrorThenAborts) {
    fake::reset();
    fake::Outcome o = fake::run([] {
        spec_expand_failed(u"{HOME}");
        return 0;
    });
    // Only the kind of end is compared here, not a status.
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    EXPECT_EQ(fake::state().err, "Error, couldn't runtime expand spec '{HOME}'.\n");
    EXPECT_EQ(fake::state().out, "");
}

}  // namespace

// A message whose stream leads nowhere, once the launcher reports in a window.
namespace {

const char16* const TITLE = u"Editor Setup";

struct WindowCase {
    const char* what;
    bool no_output, no_error;  // which streams lead nowhere
    bool window;               // report_in_window was called
    bool box_refused;          // the window station is one nobody sees
    std::function<void()> report;
    fake::Outcome::End end;
    int status;
    std::u16string box;        // the box's text; empty: no box
    const char* out;
    const char* err;
};

void report_code_112() { report_system_error(MESSAGE, 112); }

TEST(ReportInWindow, AMessageWhoseStreamLeadsNowhereIsShownInABoxThenTheProcessEndsAsBefore) {
    using End = fake::Outcome::End;
    auto memory = [] { fatal_error("Error, couldn't allocate memory."); };
    auto spec = [] { spec_expand_failed(u"{HOME}"); };
    // A target path with characters no narrow code page holds all of.
    auto path = [] { report_value("Error, failed to open '%ls' for writing.\n", u"C:\\\u00e9t\u00e9\\\u65e5\u672c\\app.exe"); };
    const std::u16string system_line =
        u"Error, couldn't unpack file to target path. ([Error 112] There is not enough space on the disk.)";
    const WindowCase cases[] = {
        {"fixed message, no standard output", true, false, true, false, memory, End::Exited, 2,
         u"Error, couldn't allocate memory.", "", ""},
        {"fixed message, no stream at all", true, true, true, false, memory, End::Exited, 2,
         u"Error, couldn't allocate memory.", "", ""},
        {"fixed message, only standard error gone", false, true, true, false, memory, End::Exited, 2, u"",
         "Error, couldn't allocate memory.\n", ""},
        {"system error, no standard error", false, true, true, false, report_code_112, End::Returned, 7,
         system_line, "", ""},
        {"system error, only standard output gone", true, false, true, false, report_code_112, End::Returned, 7,
         u"", "", "Error, couldn't unpack file to target path. ([Error 112] There is not enough space on the disk.)\n"},
        {"spec, no standard error: the box, then abort", false, true, true, false, spec, End::Aborted, 0,
         u"Error, couldn't runtime expand spec '{HOME}'.", "", ""},
        {"target path in UTF-16", false, true, true, false, path, End::Returned, 7,
         u"Error, failed to open 'C:\\\u00e9t\u00e9\\\u65e5\u672c\\app.exe' for writing.", "", ""},
        {"nobody could answer a box: the stream as before", true, true, true, true, memory, End::Exited, 2, u"",
         "Error, couldn't allocate memory.\n", ""},
        {"nobody could answer a box, system error", true, true, true, true, report_code_112, End::Returned, 7, u"",
         "", "Error, couldn't unpack file to target path. ([Error 112] There is not enough space on the disk.)\n"},
        {"no window asked for: the stream as before", true, true, false, false, memory, End::Exited, 2, u"",
         "Error, couldn't allocate memory.\n", ""},
        {"no window asked for, spec", true, true, false, false, spec, End::Aborted, 0, u"", "",
         "Error, couldn't runtime expand spec '{HOME}'.\n"},
    };
    for (const WindowCase& c : cases) {
        fake::reset();
        fake::state().no_std_output = c.no_output;
        fake::state().no_std_error = c.no_error;
        if (c.box_refused) fake::fail(fake::Call::show_error_box, 1, 0);
        fake::Outcome o = fake::run([&c] {
            if (c.window) report_in_window(TITLE);
            c.report();
            return 7;
        });
        EXPECT_EQ(o.end, c.end) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(o.status, c.status) << c.what;
        const auto& boxes = fake::state().error_boxes;
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << c.what;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.what;
            EXPECT_TRUE(boxes[0].title == TITLE) << c.what;
            EXPECT_TRUE(boxes[0].text == c.box) << c.what << ": " << fake::narrow(boxes[0].text);
        }
        EXPECT_EQ(fake::state().out, c.out) << c.what;
        EXPECT_EQ(fake::state().err, c.err) << c.what;
        // Without a window asked for, no call of its own: the trace is the
        // one the launcher has always had.
        if (!c.window) {
            EXPECT_EQ(fake::calls_made(fake::Call::std_stream_usable), 0) << c.what;
            EXPECT_EQ(fake::calls_made(fake::Call::show_error_box), 0) << c.what;
        }
    }
}

// What the trace shows: the stream asked about, the box with its title and text.
TEST(ReportInWindow, TheTraceShowsTheStreamAskedAboutAndTheBox) {
    fake::reset();
    fake::state().no_std_output = true;
    fake::Outcome o = fake::run([] {
        report_in_window(TITLE);
        fatal_error("Error, couldn't find attached data header.");
        return 0;
    });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    const std::vector<std::string> expected = {
        "std_stream_usable -11 no",
        "show_error_box \"Editor Setup\" | Error, couldn't find attached data header.",
        "exit 2",
    };
    EXPECT_EQ(fake::state().log, expected);
}

}  // namespace
