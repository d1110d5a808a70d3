// The reporting operations: what reaches which stream, and how they end.
#include "buildcfg/buildcfg.h"
#include "launcher/report.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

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
