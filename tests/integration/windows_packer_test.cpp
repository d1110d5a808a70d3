// satchel.exe, the packer built for Windows, run under Wine: for the same tree
// and options it writes the same bytes as the Linux packer, for both targets;
// the launchers it writes run; it reads launchers back (list, verify,
// extract); and an interrupt (a console Ctrl+C) leaves nothing behind.
#include "tests/integration/packer_helpers.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace packer_test;

std::string satchel_exe() { return support::build_dir() + "/bin/satchel.exe"; }

// A Wine prefix of its own for the interrupt test: Wine gives every program
// the prefix's Temp folder whatever TMP says, and this test must see that
// folder empty, which others sharing the prefix would not leave it.
std::string private_prefix() { return support::build_dir() + "/wineprefix-packer"; }

std::vector<std::string> under_wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SATCHEL_WINE_RUN, satchel_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

support::Result satchel_wine(const std::vector<std::string>& args, support::RunOptions o = {}) {
    o.env["SATCHEL_BUILD_DIR"] = support::build_dir();
    return support::run(under_wine(args), o);
}

std::string without_cr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

// Nested directories, names beyond ASCII in several scripts, an empty file and
// a binary one; the sample application for each target as the entry.
Tree sample_tree() {
    Tree t = {
        {"docs/README.txt", "read me\n"},
        {"donn\xc3\xa9" "es/\xc3\xa9t\xc3\xa9/na\xc3\xafve.txt", "accents\n"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt", "kana\n"},
        {"\xce\xa9mega.TXT", "omega\n"},
        {"deep/a/b/c/d/e.bin", std::string()},
        {"empty.txt", ""},
    };
    std::string& bin = t["deep/a/b/c/d/e.bin"];
    std::uint32_t x = 7;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        bin += char((i % 3 == 0) ? (x >> 24) : 'a' + i % 7);
    }
    t["hello"] = support::read_file(support::build_dir() + "/examples/hello");
    t["hello.exe"] = support::read_file(support::build_dir() + "/examples/hello.exe");
    return t;
}

std::string entry_of(const std::string& target) { return support::is_windows(target) ? "hello.exe" : "hello"; }

std::vector<std::string> options_for(const std::string& target, const std::string& spec) {
    return {"--target", target, "--entry", entry_of(target), "--spec", spec, "--level", "3", "--company",
            "Z\xc3\xb6rbel Ltd", "--product", "Z\xc3\xb6rbel Studio", "--version", "2.5.1.7", "--quiet"};
}

std::string spec_for(const std::string& target, const support::ScratchDir& dir) {
    return support::is_windows(target) ? support::wine_path(dir / "unpacked") : "{CACHE_DIR}\\windows-packer-test";
}

// Offset of the first differing byte, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(i);
}

class WindowsPacker : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowsPacker, WritesTheSameBytesAsTheLinuxPacker) {
    const std::string target = GetParam();
    support::ScratchDir dir("winpack-same-" + target);
    write_tree(dir / "app", sample_tree());
    std::string out = support::is_windows(target) ? ".exe" : "";
    std::vector<std::string> opts = options_for(target, spec_for(target, dir));

    // Outputs of the same name, which the version resource of a windows-x64
    // launcher gives as OriginalFilename.
    std::vector<std::string> linux_args = {"pack", dir / "app", "--output", dir / ("linux/launcher" + out)};
    linux_args.insert(linux_args.end(), opts.begin(), opts.end());
    support::Result l = satchel_cli(linux_args);
    ASSERT_EQ(l.status, 0) << l.err;
    // Windows paths for satchel.exe, and one compression thread against the
    // Linux packer's one per core.
    for (const char* threads : {"1", "3"}) {
        std::string exe_out = dir / ("windows-" + std::string(threads) + "/launcher" + out);
        std::vector<std::string> args = {"pack", support::wine_path(dir / "app"), "--output",
                                         support::wine_path(exe_out), "--threads", threads};
        args.insert(args.end(), opts.begin(), opts.end());
        support::Result w = satchel_wine(args);
        ASSERT_EQ(w.status, 0) << w.err;
        std::string a = support::read_file(dir / ("linux/launcher" + out)), b = support::read_file(exe_out);
        EXPECT_TRUE(a == b) << "threads " << threads << ": " << first_difference(a, b);
    }
}

TEST_P(WindowsPacker, ItsLaunchersRunAndUnpackEveryName) {
    const std::string target = GetParam();
    support::ScratchDir dir("winpack-run-" + target);
    Tree tree = sample_tree();
    write_tree(dir / "app", tree);
    std::string launcher = dir / (support::is_windows(target) ? "launcher.exe" : "launcher");
    std::vector<std::string> args = {"pack", support::wine_path(dir / "app"), "--output", support::wine_path(launcher)};
    for (const std::string& o : options_for(target, spec_for(target, dir))) args.push_back(o);
    support::Result w = satchel_wine(args);
    ASSERT_EQ(w.status, 0) << w.err;

    // Windows files have no mode bits: a Linux launcher written there is made
    // executable where it runs, as after any copy from Windows.
    if (!support::is_windows(target)) fs::permissions(launcher, fs::perms::owner_exec, fs::perm_options::add);
    support::RunOptions o;
    o.env["XDG_CACHE_HOME"] = dir / "cache";
    support::Result r = support::run_launcher(target, launcher, {"exit", "23"}, o);
    EXPECT_EQ(r.status, 23) << r.err;
    std::string unpacked = support::is_windows(target) ? dir / "unpacked" : dir / "cache/windows-packer-test";
    expect_same_tree(tree, unpacked_tree(unpacked), "unpacked by the launcher satchel.exe wrote");
}

TEST_P(WindowsPacker, ReadsLaunchersBack) {
    const std::string target = GetParam();
    support::ScratchDir dir("winpack-read-" + target);
    Tree tree = sample_tree();
    write_tree(dir / "app", tree);
    std::string launcher = dir / (support::is_windows(target) ? "launcher.exe" : "launcher");
    std::vector<std::string> args = {"pack", dir / "app", "--output", launcher};
    for (const std::string& o : options_for(target, spec_for(target, dir))) args.push_back(o);
    support::Result l = satchel_cli(args);
    ASSERT_EQ(l.status, 0) << l.err;

    // The listing names every record as the Linux packer does, in UTF-8.
    support::Result linux_list = satchel_cli({"list", launcher});
    support::Result exe_list = satchel_wine({"list", support::wine_path(launcher)});
    ASSERT_EQ(exe_list.status, 0) << exe_list.err;
    EXPECT_EQ(without_cr(exe_list.out), linux_list.out);
    EXPECT_NE(exe_list.out.find("donn\xc3\xa9" "es\\\xc3\xa9t\xc3\xa9\\na\xc3\xafve.txt"), std::string::npos)
        << exe_list.out;

    support::Result v = satchel_wine({"verify", "--quiet", support::wine_path(launcher)});
    EXPECT_EQ(v.status, 0) << v.err;
    support::Result x = satchel_wine({"extract", "--quiet", support::wine_path(launcher),
                                      support::wine_path(dir / "extracted")});
    ASSERT_EQ(x.status, 0) << x.err;
    expect_same_tree(tree, read_tree(dir / "extracted"), "extracted by satchel.exe");

    // A damaged launcher: verify names the failure and exits 1.
    std::string bytes = support::read_file(launcher);
    std::size_t frame = bytes.find(std::string("KAY\x28\xB5\x2F\xFD", 7));
    ASSERT_NE(frame, std::string::npos);
    bytes[frame + 7 + 4000] ^= 0x55;
    support::write_file(dir / ("damaged" + std::string(support::is_windows(target) ? ".exe" : "")), bytes);
    support::Result d = satchel_wine(
        {"verify", "--quiet", support::wine_path(dir / (support::is_windows(target) ? "damaged.exe" : "damaged"))});
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_EQ(d.err.rfind("satchel", 0), 0u) << d.err;
}

std::string target_label(const ::testing::TestParamInfo<std::string>& p) {
    return p.param == "windows-x64" ? "windows" : "linux";
}
INSTANTIATE_TEST_SUITE_P(Targets, WindowsPacker, ::testing::ValuesIn(support::targets()), target_label);

// ---------------------------------------------------------------- interrupts

// Every entry of a directory ("" when there is none).
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Starts argv with env added, in a process group of its own.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

// Ctrl+C in the middle of a pack: the Linux packer gets SIGINT; satchel.exe
// gets it from Wine as the console's CTRL_C_EVENT (Wine turns SIGINT to a
// Windows process into that event, as a terminal's Ctrl+C).  Either way the
// pack stops with the status of a program stopped so (130 on Linux; on Windows
// STATUS_CONTROL_C_EXIT, 0xC000013A, of which Wine passes on the low byte),
// and neither the output, nor a partial output, nor the staging directory
// below the temporary directory is left.
TEST(WindowsPackerInterrupt, CtrlCLeavesNothingBehind) {
    support::ScratchDir dir("winpack-interrupt");
    std::string big;  // incompressible enough to keep level 19 busy for seconds
    std::uint64_t x = 99;
    for (int i = 0; i < (48 << 20); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        big += char(x % 251);
    }
    write_tree(dir / "app", {{"hello", support::read_file(support::build_dir() + "/examples/hello")},
                             {"payload.bin", big}});
    std::string temp_linux = dir / "tmp";
    fs::create_directories(temp_linux);
    fs::create_directories(dir / "out-linux");
    fs::create_directories(dir / "out-windows");
    std::string wine_temp_parent = private_prefix() + "/drive_c/users";

    struct Row {
        const char* name;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string out_dir;
        int status;
    } rows[] = {
        {"linux",
         {support::satchel_bin(), "pack", dir / "app", "--entry", "hello", "--target", "linux-x64", "--output",
          dir / "out-linux/app", "--level", "19", "--threads", "1", "--quiet"},
         {{"TMPDIR", temp_linux}},
         dir / "out-linux",
         130},
        {"windows",
         under_wine({"pack", support::wine_path(dir / "app"), "--entry", "hello", "--target", "linux-x64",
                     "--output", support::wine_path(dir / "out-windows/app"), "--level", "19", "--threads", "1",
                     "--quiet"}),
         {{"SATCHEL_BUILD_DIR", support::build_dir()}, {"SATCHEL_WINEPREFIX", private_prefix()}},
         dir / "out-windows",
         0xC000013A & 0xFF},
    };
    // The private prefix is made (once) before the clock starts.
    support::RunOptions prefix;
    prefix.env = {{"SATCHEL_BUILD_DIR", support::build_dir()}, {"SATCHEL_WINEPREFIX", private_prefix()}};
    ASSERT_EQ(support::run(under_wine({"--version"}), prefix).status, 0);

    for (const Row& r : rows) {
        // Where the staging directory appears: TMPDIR, or the prefix's Temp folders.
        auto staging = [&]() {
            std::vector<std::string> found;
            std::vector<std::string> temps = {temp_linux};
            if (std::string(r.name) == "windows")
                for (const std::string& user : entries(wine_temp_parent))
                    temps.push_back(wine_temp_parent + "/" + user + "/Temp");
            for (const std::string& t : temps)
                for (const std::string& e : entries(t))
                    if (e.rfind("satchel-", 0) == 0) found.push_back(t + "/" + e);
            return found;
        };
        // The temporary folders are this test's own: clear what an earlier run left.
        for (const std::string& s : staging()) fs::remove_all(s);
        pid_t pid = start(r.argv, r.env);
        ASSERT_GT(pid, 0);
        // Interrupt once the attached data is being written: satchel.exe into
        // its scratch file beside the output (".app.<random>.scratch"), the
        // Linux packer into an unnamed one.
        bool busy = false;
        for (int i = 0; i < 600 && !busy; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::string(r.name) == "linux") {
                busy = scratch_size(pid) > 0;
                continue;
            }
            for (const std::string& e : entries(r.out_dir)) {
                std::error_code ec;
                if (e.size() > 8 && e.compare(e.size() - 8, 8, ".scratch") == 0 &&
                    fs::file_size(r.out_dir + "/" + e, ec) > 0 && !ec)
                    busy = true;
            }
        }
        EXPECT_TRUE(busy) << r.name << ": the pack never started writing its attached data";
        ::kill(pid, SIGINT);
        // Waited for 20 s at most: a guard against a hang, far beyond what it needs.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; ++i) {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << r.name << ": still running 20 s after the interrupt";
        ASSERT_TRUE(WIFEXITED(status)) << r.name << ": ended by a signal, not by its own cleanup";
        EXPECT_EQ(WEXITSTATUS(status), r.status) << r.name;
        EXPECT_EQ(entries(r.out_dir), std::vector<std::string>()) << r.name << ": output left behind";
        EXPECT_EQ(staging(), std::vector<std::string>()) << r.name << ": staging left behind";
    }
}

// satchel.exe names itself "satchel" in its help, not by the path it was
// started from, and a message about a path of the tree uses '\' throughout,
// whatever separators APP_DIR and --entry were written with.
TEST(WindowsPackerCli, SaysSatchelAndOneSeparatorStylePerMessage) {
    support::Result h = satchel_wine({"--help"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_NE(without_cr(h.out).find("\nUsage: satchel [OPTIONS] SUBCOMMAND\n"), std::string::npos) << h.out;
    EXPECT_EQ(h.out.find("satchel.exe"), std::string::npos) << h.out;
    h = satchel_wine({"help", "pack"});
    EXPECT_NE(without_cr(h.out).find("\nUsage: satchel pack [OPTIONS] [APP_DIR]\n"), std::string::npos) << h.out;

    support::ScratchDir dir("winpack-separators");
    write_tree(dir / "app", {{"doc/readme.txt", "text"}});
    std::string app = support::wine_path(dir / "app");
    std::replace(app.begin(), app.end(), '\\', '/');  // Z:/.../app, as a script may write it
    support::Result r = satchel_wine({"pack", app, "--entry", "doc/readme.txt", "--target", "linux-x64", "--output",
                                      support::wine_path(dir / "out/x"), "--quiet"});
    EXPECT_EQ(r.status, 1);
    std::string line = without_cr(r.err);
    std::string shown = support::wine_path(dir / "app") + "\\doc\\readme.txt";
    EXPECT_EQ(line.rfind("satchel pack: entry '" + shown + "': neither a program", 0), 0u) << line;
    EXPECT_EQ(line.find('/'), std::string::npos) << line;
}

}  // namespace
