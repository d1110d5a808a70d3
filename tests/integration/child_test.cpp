// Real launchers of both targets running the sample application as their
// child: the arguments it receives, its environment, its streams and its
// exit code; and how a directory spec that cannot expand ends the run.
#include "tests/support/support.h"
#include "packer/utf.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string hello_path(const std::string& target) {
    return support::build_dir() + (support::is_windows(target) ? "/examples/hello.exe" : "/examples/hello");
}

// A launcher carrying the sample application, unpacking into the scratch dir.
struct Launcher {
    // Every path below is built from this directory, so it is initialised first and has to outlive
    // each run of the launcher.
    support::ScratchDir dir;
    std::string exe;
    std::string target_dir;
    // Every run needs these options. On Linux they carry the cache location that target_dir
    // assumes.
    support::RunOptions options;

    // Both specs may be passed, and only the one for the target is used. An empty one means the
    // packer's own default on Linux and a directory in the scratch space on Windows. target_dir
    // describes these defaults only: with a spec given it does not follow, so a test with its own
    // spec must work out the directory itself.
    Launcher(const std::string& target, const std::string& spec_linux = "",
             const std::string& spec_windows = "")
        : dir("child") {
        std::string name = support::is_windows(target) ? "hello.exe" : "hello";
        // Widening char by char is right only because both names are plain ASCII.
        std::u16string name16(name.begin(), name.end());
        std::string data = support::attached_data(support::zstd_cli_compress(
            support::record_bytes({{name16, support::read_file(hello_path(target))}})));
        support::write_file(dir / "attached.bin", data);
        exe = dir / (support::is_windows(target) ? "launcher.exe" : "launcher");
        std::vector<std::string> extra;
        if (support::is_windows(target)) {
            target_dir = dir / "target";
            extra = {"--spec", spec_windows.empty() ? support::wine_path(target_dir) : spec_windows};
        } else {
            options.env["XDG_CACHE_HOME"] = dir / "cache";
            target_dir = dir / "cache/SORVAN-Studio-Setup/1.43.2";
            if (!spec_linux.empty()) extra = {"--spec", spec_linux};
        }
        support::pack_attached(target, dir / "attached.bin", exe, extra);
    }
};

// hello's escaping of a value: printable ASCII as it is, a backslash
// doubled, every other UTF-16 unit as \uXXXX.
std::string escaped(const std::u16string& s) {
    std::string out;
    // The longest piece is six characters and the terminating zero, seven bytes in all.
    char buf[8];
    for (char16_t c : s) {
        // Tested before the printable range, which contains the backslash too and would let it
        // through single.
        if (c == u'\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            out += char(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        }
    }
    return out;
}

std::u16string u16(const std::string& utf8) { return satchel::utf8_to_utf16(utf8).value(); }

// "key=value" lines of hello's output.
std::map<std::string, std::string> lines_of(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' separates, so a value may hold more of them. A line without one is a
        // variable that hello found unset.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            m[line] = "(unset)";
        else
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

std::string native_dir_of(const std::string& target, const std::string& path) {
    // The parent is taken from the host path before the translation, because fs::path on the host
    // does not split at backslashes.
    std::string dir = fs::path(path).parent_path().string();
    return support::is_windows(target) ? support::wine_path(dir) : dir;
}

class Child : public ::testing::TestWithParam<std::string> {
protected:
    std::string target() const { return GetParam(); }
};

// Every vector goes through the launcher's own split, its quoting, and the
// child's split (CommandLineToArgvW and the C runtime's on Windows).
TEST_P(Child, ArgumentsArriveUnchanged) {
    // The rows cover backslashes before a closing quote, quotes after backslashes, control
    // characters that are no separators, empty arguments at the start, middle and end, and
    // characters outside ASCII. The empty row leaves "args" alone on the command line.
    std::vector<std::vector<std::string>> table = {
        {},
        {"plain", "two words", "tab\there"},
        {"C:\\dir\\", "C:\\dir with space\\", "\\\\server\\share\\"},
        {"\"", "a\\\"b", "\\\"", "say \"hi\""},
        {"cr\ronly", "lf\nline", "vt\vtab"},
        {"x", "", "y"},
        {"", "end", ""},
        {"ünïcødé", "日本語", "𝄞 clef", "mixed 𝄞\\\""},
        {"--name", "", "--flag"},
    };
    // With a fixed seed and plain modulo the rows are the same on every run and with every
    // standard library, which the library's distributions would not promise.
    std::mt19937 rng(20261222);
    const char pieces[] = {'"', '\\', ' ', 'a', '\t', 'b'};
    for (int row = 0; row < 6; ++row) {
        std::vector<std::string> v;
        // One to four arguments of zero to seven characters each, so empty ones turn up here as
        // well.
        for (int n = int(rng() % 4) + 1; n > 0; --n) {
            std::string a;
            for (int k = int(rng() % 8); k > 0; --k) a += pieces[rng() % sizeof pieces];
            v.push_back(a);
        }
        table.push_back(v);
    }

    Launcher l(target());
    for (const auto& args : table) {
        // The first argument selects what hello does and is itself passed on, so it is checked
        // along with the row.
        std::vector<std::string> argv = {"args"};
        argv.insert(argv.end(), args.begin(), args.end());
        support::Result r = support::run_launcher(target(), l.exe, argv, l.options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        auto got = lines_of(r.out);
        std::string where = "row starting with '" + (args.empty() ? "" : args[0]) + "'";
        // Argument 0 comes on top: the row {"x", "", "y"} makes an argv of four and an argc of
        // five. This has to hold before the comparisons below, since looking up a missing key
        // yields an empty string, which would pass for an empty argument.
        ASSERT_EQ(got["argc"], std::to_string(argv.size() + 1)) << where << "\n" << r.out;
        std::string launcher_path = support::is_windows(target()) ? support::wine_path(l.exe)
                                                                  : fs::absolute(l.exe).string();
        // The child is given the launcher's full path as argument 0, not the path of the unpacked
        // program.
        EXPECT_EQ(got["arg[0]"], escaped(u16(launcher_path))) << where;
        for (std::size_t i = 0; i < argv.size(); ++i) {
            std::string key = "arg[" + std::to_string(i + 1) + "]";
            EXPECT_EQ(got[key], escaped(u16(argv[i]))) << where << " " << key;
            if (support::is_windows(target())) {
                EXPECT_EQ(got["crt." + key], escaped(u16(argv[i]))) << where << " crt." << key;
            }
        }
    }
}

TEST_P(Child, ExitCodesPassThrough) {
    Launcher l(target());
    std::vector<std::uint32_t> codes = {0, 3, 255};
    // Linux keeps only eight bits of an exit code, so the full 32-bit value is tried on Windows
    // alone.
    if (support::is_windows(target())) codes.push_back(0xC0000005u);
    for (std::uint32_t code : codes) {
        support::Result r = support::run_launcher(target(), l.exe, {"exit", std::to_string(code)}, l.options);
        // Compared unsigned, since 0xC0000005 is negative as a signed 32-bit number.
        EXPECT_EQ(std::uint32_t(r.status), code) << r.err;
    }
}

TEST_P(Child, EnvironmentTellsTheChildWhereItCameFrom) {
    Launcher l(target());
    support::RunOptions o = l.options;
    // Values planted as if inherited from an outer launcher; none of them may reach the child.
    o.env["ZORBEL_ONEFILE_PARENT"] = "12345";
    o.env["ZORBEL_ONEFILE_START"] = "1";
    o.env["ZORBEL_ONEFILE_TIME_US"] = "2";
    o.env["ZORBEL_ONEFILE_RANDOM"] = "3";
    // The relative argument 0 below is meant from the launcher's own directory.
    o.cwd = l.dir.path;
    // Argument 0 as its creator wrote it: relative, and on Windows without extension.
    o.argv0 = support::is_windows(target()) ? "launcher" : "./launcher";
    support::Result r = support::run_launcher(target(), l.exe, {"report"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto got = lines_of(r.out);
    // hello reports its parent process itself, so this ties the variable to the real process and
    // not just to some number.
    EXPECT_EQ(got["ZORBEL_ONEFILE_PARENT"], got["parent"]) << r.out;
    EXPECT_NE(got["ZORBEL_ONEFILE_PARENT"], "12345");
    EXPECT_EQ(got["ZORBEL_ONEFILE_DIRECTORY"], escaped(u16(native_dir_of(target(), l.exe)))) << r.out;
    // The original spelling survives only in this variable, as arg[0] has been replaced by the
    // full path.
    EXPECT_EQ(got["ZORBEL_ORIGINAL_ARGV0"], o.argv0) << r.out;
    std::string launcher_path = support::is_windows(target()) ? support::wine_path(l.exe)
                                                              : fs::absolute(l.exe).string();
    EXPECT_EQ(got["arg[0]"], escaped(u16(launcher_path))) << r.out;

    r = support::run_launcher(target(), l.exe,
                              {"env", "ZORBEL_ONEFILE_START", "ZORBEL_ONEFILE_TIME_US", "ZORBEL_ONEFILE_RANDOM"}, o);
    // Bare names without '=' mean unset: this spec uses no per-run token, so the planted values
    // are removed and not replaced.
    EXPECT_EQ(r.out, "ZORBEL_ONEFILE_START\nZORBEL_ONEFILE_TIME_US\nZORBEL_ONEFILE_RANDOM\n");
}

// The per-run tokens as the launcher formats them, in the directory it makes
// and in the environment its child finds: the process id in decimal, {TIME}
// the 100 ns count since 1601, {TIME_US} six digits.
TEST_P(Child, PerRunTokensAreDecimalInTheDirectoryAndTheEnvironment) {
    // A directory of its own, because the spec must be known before the Launcher, and with it its
    // scratch directory, exists.
    support::ScratchDir runs("child-tokens");
    std::string base = support::is_windows(target()) ? support::wine_path(runs.path) : runs.path;
    // A spec is written with backslashes for both targets, so the host path is converted for
    // Linux.
    for (char& c : base)
        if (c == '/') c = '\\';
    std::string spec = base + "\\run-{PID}-{TIME}-{TIME_US}";
    Launcher l(target(), spec, spec);
    support::Result r = support::run_launcher(
        target(), l.exe, {"env", "ZORBEL_ONEFILE_PARENT", "ZORBEL_ONEFILE_START", "ZORBEL_ONEFILE_TIME_US"},
        l.options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto got = lines_of(r.out);
    const std::string pid = got["ZORBEL_ONEFILE_PARENT"], time = got["ZORBEL_ONEFILE_START"],
                      us = got["ZORBEL_ONEFILE_TIME_US"];
    auto digits = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    EXPECT_TRUE(digits(pid)) << r.out;
    // 2020 to 2100 in 100 ns intervals since 1601: eighteen digits.
    EXPECT_TRUE(digits(time) && time.size() == 18 && time > "132223104000000000") << r.out;
    EXPECT_TRUE(digits(us) && us.size() == 6) << r.out;
    // The name is rebuilt from the child's environment, so the directory and the variables must
    // come from the same reading of the clock.
    EXPECT_TRUE(fs::is_directory(runs / ("run-" + pid + "-" + time + "-" + us))) << r.out;
}

TEST_P(Child, ChildWritesThroughTheLaunchersStreams) {
    Launcher l(target());
    support::RunOptions o = l.options;
    o.stdin_data = "through the launcher";
    support::Result r = support::run_launcher(target(), l.exe, {"streams"}, o);
    EXPECT_EQ(r.status, 0);
    // Exact equality also shows that the launcher adds nothing of its own to either stream.
    EXPECT_EQ(r.out, "out:through the launcher\n");
    EXPECT_EQ(r.err, "err:through the launcher\n");
}

TEST_P(Child, ShippedSpecUnpacksBelowTheLocalApplicationData) {
    if (support::is_windows(target())) {
        // Passed explicitly, because the constructor would turn an empty Windows spec into the
        // scratch directory.
        Launcher l(target(), "", "{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2");
        support::Result r = support::run_launcher(target(), l.exe, {"exit", "0"}, l.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(support::wine_local_appdata() + "/SORVAN-Studio-Setup/1.43.2/hello.exe"));
    } else {
        Launcher l(target());
        support::Result r = support::run_launcher(target(), l.exe, {"exit", "0"}, l.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(l.target_dir + "/hello"));
        EXPECT_EQ(support::read_file(l.target_dir + "/hello"), support::read_file(hello_path(target())));
    }
}

TEST_P(Child, SpecWithAnUnknownTokenEndsAbnormallyNamingTheSpec) {
    std::string spec_windows = "C:\\apps\\{NO_SUCH_TOKEN}\\x";
    std::string spec_linux = "\\tmp\\apps\\{NO_SUCH_TOKEN}\\x";
    Launcher l(target(), spec_linux, spec_windows);
    support::Result r = support::run_launcher(target(), l.exe, {}, l.options);
    // On Linux shown with '/', the separators it stands for there.
    std::string spec = support::is_windows(target()) ? spec_windows : "/tmp/apps/{NO_SUCH_TOKEN}/x";
    EXPECT_EQ(r.err, "Error, couldn't runtime expand spec '" + spec + "'.\n");
    // The spec is expanded before any child starts, so hello prints nothing.
    EXPECT_EQ(r.out, "");
    if (support::is_windows(target())) {
        EXPECT_EQ(r.status, 3);  // abort() on Windows
    } else {
        EXPECT_TRUE(r.signaled && r.signal == SIGABRT) << r.status;
    }
}

// The longest command line the child can be given: 32767 units are built and
// passed on; one more and no child starts.
TEST(ChildLinux, CommandLineLimit) {
    Launcher l("linux-x64");
    std::u16string path = u16(fs::absolute(l.exe).string());
    // Counted in UTF-16 units, with the path and the run of x needing no quotes. For a path of 40
    // units, fixed is 46 and the filler 32721, which makes 32767.
    std::size_t fixed = path.size() + std::string(" args ").size();
    std::string fits(32767 - fixed, 'x');
    support::Result r = support::run_launcher("linux-x64", l.exe, {"args", fits}, l.options);
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline in the searched text proves that the argument was not cut short.
    EXPECT_NE(r.out.find("arg[2]=" + fits + "\n"), std::string::npos);
    r = support::run_launcher("linux-x64", l.exe, {"args", fits + "x"}, l.options);
    EXPECT_TRUE(r.signaled && r.signal == SIGABRT) << r.status << r.err;
    EXPECT_EQ(r.out, "");
}

// Under Wine the command line a program receives is at most 32766 units, so
// the one way past the limit is argument 0 growing into the full launcher path.
TEST(ChildWindows, CommandLineLimitIsNeverCut) {
    Launcher l("windows-x64");
    support::RunOptions o = l.options;
    o.cwd = l.dir.path;
    o.argv0 = "launcher";
    std::size_t fixed = std::string("launcher args ").size();
    // "launcher args " is 14 units, so the filler is 32752 and the received line exactly 32766.
    // Putting the full path in place of "launcher" then takes it over the limit.
    std::string near_limit(32766 - fixed, 'x');
    support::Result r = support::run_launcher("windows-x64", l.exe, {"args", near_limit}, o);
    EXPECT_EQ(r.status, 3) << "the full launcher path makes the line too long\n" << r.err.substr(0, 300);
    EXPECT_EQ(r.out, "");
    // The 8 is the length of "launcher", so the filler shrinks by as much as argument 0 grows.
    // With a path of 40 units it is 32720, and the child's line is again 32766.
    std::string fits(32766 - fixed - (support::wine_path(l.exe).size() - 8), 'x');
    r = support::run_launcher("windows-x64", l.exe, {"args", fits}, o);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_NE(r.out.find("arg[2]=" + fits + "\n"), std::string::npos);
}

// GoogleTest allows no hyphen in a test name, so the target's own name cannot serve as the suffix.
INSTANTIATE_TEST_SUITE_P(Targets, Child, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

}  // namespace
