// The child's command line over the fake platform: how the launcher's own
// command line comes back quoted, the length limit, and a random round trip.
#include "buildcfg/buildcfg.h"
#include "child/command_line.h"
#include "child/fixed.h"
#include "child/launch.h"
#include "child/windows_rules.h"
#include "payload/unpack.h"
#include "dirspec/spec.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Drives the code that builds the child's command line with made-up launcher command lines and
// checks the text it leaves in the global command_line. Most tests reset the fake platform, set
// its state and run the code inside fake::run, whose outcome tells a normal return from an abort.
// Results come out through the fake's log or its list of started children. A line is checked in
// two ways: against a text written by hand, and by splitting it again and comparing the arguments.
// build_config is shared by all tests here, so a test that gives it fixed arguments has to take
// them out again.
BuildConfig build_config = {u"{CACHE_DIR}\\x", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

using Args = std::vector<std::u16string>;

// Splits a line into owned strings with the launcher's own split_command_line. The vector is
// copied before it is freed, and a single free releases it, so no pointer into it may be kept.
Args split(const std::u16string& line) {
    int count = 0;
    char16** argv = split_command_line(line.c_str(), &count);
    Args out(argv, argv + count);
    std::free(argv);
    return out;
}

// Builds the child's command line from `launcher_line` in a fresh process.
struct Built {
    fake::Outcome outcome;
    // Stays empty unless the run returned normally, so check outcome first.
    std::u16string line;
};
// Resets the fake first, so any fake state set before the call is lost; what a caller needs there
// has to go in through the parameters. The result is read back only after the run has ended.
Built build(const std::u16string& launcher_line, const std::u16string& launcher_path, char16 separator = u'\\') {
    fake::reset();
    fake::state().child_path_separator = separator;
    fake::state().command_line = launcher_line;
    fake::state().module_file_name = launcher_path;
    Built b;
    b.outcome = fake::run([] {
        build_child_command_line();
        // Carry the line back in the log, unit by unit, so that non-ASCII survives.
        std::string units;
        // Each UTF-16 unit becomes a decimal number and a comma, so "a b" is logged as
        // "97,32,98,".
        for (const char16* p = command_line; *p; ++p) units += std::to_string(*p) + ",";
        fake::state().log.push_back(units);
        return 0;
    });
    // After an abort the last log entry is not the encoded line, and decoding it as numbers would
    // fail.
    if (b.outcome.end == fake::Outcome::Returned) {
        const std::string& units = fake::state().log.back();
        std::size_t at = 0;
        while (at < units.size()) {
            // Every number is followed by a comma, the last one too, so find succeeds on each pass
            // and the loop ends exactly at the end of the string.
            std::size_t comma = units.find(',', at);
            b.line += char16(std::stoul(units.substr(at, comma - at)));
            at = comma + 1;
        }
    }
    return b;
}

// One case of the quoting rules. Both lines are raw command-line text, not argument values, so
// backslashes and quotes in them are already escaped for splitting.
struct Row {
    const char* what;
    std::u16string launcher_path;
    std::u16string launcher_line;  // as the launcher's creator wrote it
    std::u16string child_line;     // what the child is started with
};

// Has to stand before rows, whose entries copy it while they are initialized in order of
// definition.
const std::u16string launcher = uR"(C:\Apps\launcher.exe)";

// An argument gets quotes only if it is empty or holds a space, tab, line feed, vertical tab or
// double quote; a carriage return or backslashes alone leave it bare. Backslashes are doubled only
// before a quote, the closing one included. For example, a\\\"b in the launcher's line splits into
// a\"b; written again, its one backslash is doubled and the quote gets one of its own, which gives
// "a\\\"b" with three.
const Row rows[] = {
    // argument 0
    {"no arguments", launcher, u"launcher.exe", launcher},
    {"typed name is replaced", launcher, uR"("..\Apps\launcher" a)", launcher + u" a"},
    {"launcher path with a space", uR"(C:\Program Files\App\launcher.exe)",
     uR"("C:\Program Files\App\launcher.exe" x)", uR"("C:\Program Files\App\launcher.exe" x)"},
    // backslashes
    {"backslashes without a trigger", launcher, uR"(launcher.exe C:\dir\ a\\b \\)",
     launcher + uR"( C:\dir\ a\\b \\)"},
    {"space and a trailing backslash", launcher, uR"(launcher.exe "C:\My Dir\\")",
     launcher + uR"( "C:\My Dir\\")"},
    {"backslashes inside, before no quote", launcher, uR"(launcher.exe "a\\b c")",
     launcher + uR"( "a\\b c")"},
    // quotes
    {"a lone double quote", launcher, uR"(launcher.exe \")", launcher + uR"( "\"")"},
    {"one backslash before a quote", launcher, uR"(launcher.exe a\\\"b)",
     launcher + uR"( "a\\\"b")"},
    {"two backslashes before a quote", launcher, uR"(launcher.exe a\\\\\"b)",
     launcher + uR"( "a\\\\\"b")"},
    // white space
    {"carriage return alone is not quoted", launcher, u"launcher.exe a\rb", launcher + u" a\rb"},
    {"tab", launcher, u"launcher.exe \"a\tb\"", launcher + u" \"a\tb\""},
    {"line feed", launcher, u"launcher.exe a\nb", launcher + u" \"a\nb\""},
    {"vertical tab", launcher, u"launcher.exe a\vb", launcher + u" \"a\vb\""},
    {"runs of separators collapse", launcher, u"launcher.exe  a \t b", launcher + u" a b"},
    // empty arguments reach the child
    {"empty argument in the middle", launcher, uR"(launcher.exe x "" y)",
     launcher + uR"( x "" y)"},
    {"empty argument at the end", launcher, uR"(launcher.exe x "")", launcher + uR"( x "")"},
    {"only an empty argument", launcher, uR"(launcher.exe "")", launcher + uR"( "")"},
    // beyond the BMP
    {"non-BMP characters", launcher, u"launcher.exe \U0001F600 \"\U00010348 x\"",
     launcher + u" \U0001F600 \"\U00010348 x\""},
};

// The exact text is compared first, then its meaning. The second check would still catch a row
// whose expected text was itself written wrongly.
TEST(ChildCommandLine, QuotesEveryArgumentSoTheChildSplitsItBack) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Built b = build(row.launcher_line, row.launcher_path);
        ASSERT_EQ(b.outcome.end, fake::Outcome::Returned) << fake::describe(b.outcome);
        EXPECT_EQ(fake::narrow(b.line), fake::narrow(row.child_line));
        // The child gets the launcher's path and then exactly the launcher's arguments.
        Args expected = split(row.launcher_line);
        // Argument 0 is the one argument that may differ: the name typed by the creator gives way
        // to the full path of the module.
        expected[0] = row.launcher_path;
        EXPECT_EQ(split(b.line), expected);
    }
}

// Compares the whole log, so an additional system call, a missing one or another order fails the
// test, even if the command line comes out right.
TEST(ChildCommandLine, AsksForTheCommandLineThenTheLaunchersName) {
    fake::reset();
    fake::state().command_line = u"launcher.exe a";
    fake::Outcome o = fake::run([] {
        build_child_command_line();
        return 0;
    });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    std::vector<std::string> expected = {"GetCommandLineW", "CommandLineToArgvW",
                                         "GetModuleFileNameW 4096"};
    EXPECT_EQ(fake::state().log, expected);
}

std::u16string repeat(char16 c, std::size_t n) { return std::u16string(n, c); }

// Goes through launch_child, not just the builder, to show that a line that is too long ends the
// launcher before any attempt to start a child. The sizes rest on the fake's default module name
// after a reset being the 20-unit path.
TEST(ChildCommandLine, AtMost32767UnitsAndNeverCutShort) {
    // "C:\Apps\launcher.exe" and a space take 21 units.
    const std::size_t room = 32767 - 21;
    // In the fourth case the lone quote would fit as it is: 21 + 32744 + a space + 1 = 32767.
    // Quoted it takes four units, "\"", which makes 32770. The last case has three fewer letters,
    // so 21 + 32741 + 1 + 4 = 32767 fits.
    struct Case {
        const char* what;
        std::u16string launcher_line;
        bool starts;
    } cases[] = {
        {"exactly 32767 units", u"launcher.exe " + repeat(u'a', room), true},
        {"one unit more", u"launcher.exe " + repeat(u'a', room + 1), false},
        {"a full line and one more separator", u"launcher.exe " + repeat(u'a', room) + u" \"\"",
         false},
        {"quoting makes it too long", u"launcher.exe " + repeat(u'a', room - 2) + u" \\\"", false},
        {"quoting fits exactly", u"launcher.exe " + repeat(u'a', room - 5) + u" \\\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        fake::state().command_line = c.launcher_line;
        // The same path as the one put in child_path below, so that the program to start exists in
        // the fake file system.
        fake::add_file(u"C:\\Cache\\app.exe", "MZ");
        fake::Outcome o = fake::run([] {
            launcher_wargv = platform::c_runtime_wargv();
            std::u16string path = u"C:\\Cache\\app.exe";
            std::copy(path.begin(), path.end(), child_path);
            return int(launch_child());
        });
        if (c.starts) {
            ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
            ASSERT_EQ(fake::state().children.size(), 1u);
            EXPECT_EQ(fake::state().children[0].command_line.size(), 32767u);
        } else {
            EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
            EXPECT_TRUE(fake::state().children.empty());
            // An empty list of children could also mean that a start was tried and failed; the
            // call count shows that none was tried.
            EXPECT_EQ(fake::calls_made(fake::Call::CreateProcessW), 0);
        }
    }
}

// Without the arguments or the launcher's own path there is no correct line to build, so the
// launcher has to abort, and without writing to either output.
TEST(ChildCommandLine, NoVectorOrNoLaunchersNameEndsTheLauncher) {
    struct Case {
        const char* what;
        fake::Call call;
        int nth;
    } cases[] = {
        {"the launcher's command line cannot be split", fake::Call::CommandLineToArgvW, 1},
        {"the launcher's own name is not available", fake::Call::GetModuleFileNameW, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        fake::state().command_line = u"launcher.exe a";
        // Set after the reset and before the run, so that the first call of that function within
        // the run is the one that fails.
        fake::fail(c.call, c.nth, platform::ERROR_NOT_ENOUGH_MEMORY);
        fake::Outcome o = fake::run([] {
            build_child_command_line();
            return 0;
        });
        EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
        EXPECT_EQ(fake::state().out, "");
        EXPECT_EQ(fake::state().err, "");
    }
}

// A list as the packer writes it (buildcfg/image_config.h): the count, then
// each string closed by a zero unit.
std::u16string list_of(const Args& strings) {
    // The count in front keeps empty strings distinct: {"-x", ""} becomes 2, '-', 'x', 0, 0. It is
    // a single 16-bit unit, so a list can hold at most 65535 strings.
    std::u16string list(1, char16(strings.size()));
    for (const std::u16string& s : strings) list += s + u'\0';
    return list;
}

// Gives the launcher fixed arguments, and a target directory with a space,
// for the life of one case.
struct FixedArguments {
    std::u16string list;
    explicit FixedArguments(const Args& args) : list(list_of(args)) {
        build_config.fixed_args = args.empty() ? nullptr : list.c_str();
        const std::u16string target = uR"(C:\My Cache\app)";
        std::copy(target.begin(), target.end() + 1, target_directory);
    }
    ~FixedArguments() { build_config.fixed_args = nullptr; }
};

// Fixed arguments go between argument 0 and the caller's arguments. {APP} is replaced before
// quoting, so the space in the target directory is what puts quotes around the whole argument.
TEST(ChildCommandLine, FixedArgumentsFollowArgumentZeroQuotedTheSameWay) {
    struct FixedRow {
        const char* what;
        Args fixed;
        char16 separator;
        std::u16string launcher_line;
        std::u16string child_line;
        // Written by hand, so the split of the child's line is checked against values that were
        // not derived from the launcher's line.
        Args child_args;  // after argument 0
    } fixed_rows[] = {
        {"a script in the target directory, then the caller's", {uR"({APP}\main.js)"}, u'\\', u"launcher.exe a",
         launcher + uR"( "C:\My Cache\app\main.js" a)", {uR"(C:\My Cache\app\main.js)", u"a"}},
        {"every form of quoting",
         {u"plain", u"a b", u"", u"\"", uR"(a\"b)", uR"(dir\ x\)", uR"(C:\dir\)", u"a\rb"}, u'\\', u"launcher.exe",
         launcher + uR"( plain "a b" "" "\"" "a\\\"b" "dir\ x\\" C:\dir\ )" + u"a\rb",
         {u"plain", u"a b", u"", u"\"", uR"(a\"b)", uR"(dir\ x\)", uR"(C:\dir\)", u"a\rb"}},
        {"the caller's empty arguments still follow", {u"-x"}, u'\\', uR"(launcher.exe "" y)",
         launcher + uR"( -x "" y)", {u"-x", u"", u"y"}},
        {"the placeholder in any case, and literal braces",
         {u"{app}", u"{{APP}}", u"{{}}", u"x{APP}y{Pp}", u"{APP", u"}"}, u'\\', u"launcher.exe",
         launcher + uR"( "C:\My Cache\app" {APP} {} "xC:\My Cache\appy{Pp}" {APP })",
         {uR"(C:\My Cache\app)", u"{APP}", u"{}", uR"(xC:\My Cache\appy{Pp})", u"{APP", u"}"}},
        {"the posix layer's separator in the placeholder only", {uR"({APP}/lib\x)"}, u'/', u"launcher.exe",
         launcher + uR"( "C:/My Cache/app/lib\x")", {uR"(C:/My Cache/app/lib\x)"}},
        {"no fixed arguments: as before", {}, u'\\', u"launcher.exe a", launcher + u" a", {u"a"}},
    };
    for (const FixedRow& row : fixed_rows) {
        SCOPED_TRACE(row.what);
        // Made before build resets the fake, so this relies on the reset leaving build_config and
        // target_directory alone.
        FixedArguments fixed(row.fixed);
        Built b = build(row.launcher_line, launcher, row.separator);
        ASSERT_EQ(b.outcome.end, fake::Outcome::Returned) << fake::describe(b.outcome);
        EXPECT_EQ(fake::narrow(b.line), fake::narrow(row.child_line));
        Args expected = {launcher};
        expected.insert(expected.end(), row.child_args.begin(), row.child_args.end());
        EXPECT_EQ(split(b.line), expected);
        // The fixed arguments ask the system for nothing more (the last line
        // of the log is the command line carried back).
        std::vector<std::string> calls = {"GetCommandLineW", "CommandLineToArgvW", "GetModuleFileNameW 4096"};
        EXPECT_EQ(std::vector<std::string>(fake::state().log.begin(), fake::state().log.end() - 1), calls);
    }
}

// The same limit as for the caller's arguments, reached by the fixed ones alone or by both
// together. The second case adds only a space and two quotes to a full line, and that is enough to
// stop the start.
TEST(ChildCommandLine, FixedArgumentsTooLongForTheLineStartNoChild) {
    // "C:\Apps\launcher.exe" and a space take 21 units; "{APP}" becomes 15.
    const std::size_t room = 32767 - 21;
    std::u16string many_placeholders;
    // As written the argument has only 11000 units, 2200 times 5; at 15 units each it grows past
    // the limit only during replacement. A length check on the unexpanded text would let it
    // through.
    for (int i = 0; i < 2200; ++i) many_placeholders += u"{APP}";  // 33000 units expanded
    struct Case {
        const char* what;
        Args fixed;
        std::u16string launcher_line;
        bool starts;
    } cases[] = {
        {"a fixed argument that fills the line exactly", {repeat(u'a', room)}, u"launcher.exe", true},
        {"and one caller's argument more", {repeat(u'a', room)}, u"launcher.exe \"\"", false},
        {"a fixed argument one unit too long", {repeat(u'a', room + 1)}, u"launcher.exe", false},
        {"a placeholder that expands past any buffer", {many_placeholders}, u"launcher.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        FixedArguments fixed(c.fixed);
        fake::state().command_line = c.launcher_line;
        fake::add_file(u"C:\\Cache\\app.exe", "MZ");
        fake::Outcome o = fake::run([] {
            launcher_wargv = platform::c_runtime_wargv();
            std::u16string path = u"C:\\Cache\\app.exe";
            std::copy(path.begin(), path.end(), child_path);
            return int(launch_child());
        });
        if (c.starts) {
            ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
            ASSERT_EQ(fake::state().children.size(), 1u);
            EXPECT_EQ(fake::state().children[0].command_line.size(), 32767u);
        } else {
            EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
            EXPECT_EQ(fake::calls_made(fake::Call::CreateProcessW), 0);
        }
    }
}

// Random arguments, biased towards the characters the rules are about, are
// written into a launcher command line, rebuilt for the child and split again.
TEST(ChildCommandLine, RandomArgumentsSurviveTheRoundTrip) {
    // Repeated entries are drawn more often: a backslash in 3 of 16 draws, a quote or a space in 2
    // of 16 each. The two surrogate halves are drawn separately, so unpaired ones occur too and
    // have to come back unchanged.
    const char16 alphabet[] = {u'"', u'"', u'\\', u'\\', u'\\', u' ', u' ', u'\t', u'\n', u'\v',
                               u'\r', u'a', u'b', u'\xe9', u'\xd83d', u'\xde00'};
    // A fixed seed, and plain remainders instead of library distributions, give the same arguments
    // on every run, so a failure can be repeated.
    std::mt19937 random(20240613);
    std::vector<Args> vectors;
    for (int n = 0; n < 2000; ++n) {
        Args args;
        int count = int(random() % 6);
        for (int i = 0; i < count; ++i) {
            std::u16string arg;
            // Lengths run from 0 to 8, so empty arguments are among those tried.
            int length = int(random() % 9);
            for (int k = 0; k < length; ++k) arg += alphabet[random() % std::size(alphabet)];
            args.push_back(arg);
        }
        vectors.push_back(args);
    }

    fake::reset();
    // All vectors go through one run, so build_child_command_line is called 2000 times in the same
    // process and has to start its line afresh each time, with nothing left over from a longer one
    // before.
    fake::Outcome o = fake::run([&vectors] {
        for (const Args& args : vectors) {
            // The launcher's own command line, as a creator following the rules writes it.
            char16 line[4096] = u"launcher.exe";
            // The number of units in "launcher.exe". At most five arguments follow, each no longer
            // than 19 units with its space and quoting, so the line ends at 107 units at most, far
            // below 4096.
            std::size_t length = 12;
            for (const std::u16string& a : args) {
                line[length++] = u' ';
                if (!quote_argument(line, 4096, &length, a.c_str())) return 1;
            }
            fake::state().command_line = line;
            build_child_command_line();
            Args expected = {launcher};
            expected.insert(expected.end(), args.begin(), args.end());
            // A mismatch is logged, not asserted, so the remaining vectors are still tried and the
            // differences can be counted after the run.
            if (split(command_line) != expected)
                fake::state().log.push_back("differs: " + fake::narrow(command_line));
        }
        return 0;
    });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    std::vector<std::string> differences;
    // The log also holds the names of the system calls made in the run, so only entries with the
    // prefix count.
    for (const std::string& line : fake::state().log)
        if (line.rfind("differs: ", 0) == 0) differences.push_back(line);
    // differences[0] is evaluated only when the check fails, and then the vector has at least one
    // entry.
    EXPECT_TRUE(differences.empty()) << differences.size() << " differ, first: " << differences[0];
}

}  // namespace
