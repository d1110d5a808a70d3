// What the packer refuses: each case a clear message naming the file, status
// 1, and nothing left behind (no launcher, no partial file, no temporary files).
#include "tests/integration/packer_helpers.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace packer_test;

namespace {

struct Refusal {
    const char* what;
    const char* target;
    Tree tree;                                        // the application directory
    std::function<void(const std::string& app)> more; // anything a Tree cannot hold
    std::string entry;
    std::vector<std::string> options;
    std::vector<std::string> expected;                // fragments of the message
};

std::string units_of(const std::string& piece, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += piece;
    return s;
}

// Eight levels of 60 non-BMP characters (120 UTF-16 units, 240 UTF-8 bytes
// each, within the host's limit of 255 bytes), separators included 967 units.
std::string long_dirs() {
    std::string d;
    for (int i = 0; i < 8; ++i) d += (i ? "/" : "") + units_of("😀", 60);
    return d;
}

void symlink_to(const std::string& target, const std::string& link) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
}

bool is_root() { return ::geteuid() == 0; }

std::string windows_program() { return hello_program("windows-x64"); }

// Runs the packer; as root (who reads everything) for the unreadable case as nobody.
support::Result pack(const std::vector<std::string>& args, const std::string& tmp, bool as_nobody = false) {
    support::RunOptions o;
    o.env["TMPDIR"] = tmp;
    std::vector<std::string> argv = {support::satchel_bin()};
    if (as_nobody && is_root()) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        support::satchel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, o);
}

void expect_nothing_left(const std::string& dir, const std::string& what) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << what << ": left behind in " << dir << ": " << (left.empty() ? "" : left[0]);
}

TEST(Refusals, EachNamesTheFileAndLeavesNothingBehind) {
    const std::string big_dirs = long_dirs();
    std::vector<Refusal> cases = {
        {"missing entry", "linux-x64", {{"run", linux_script()}}, {}, "bin/nope", {}, {"bin/nope", "No such file"}},
        {"entry is a directory", "linux-x64", {{"bin/run", "x"}}, {}, "bin", {}, {"/bin'", "not a regular file"}},
        {"entry is a FIFO", "linux-x64", {{"run", linux_script()}},
         [](const std::string& app) { ::mkfifo((app + "/pipe").c_str(), 0644); }, "pipe", {},
         {"/pipe'", "not a regular file"}},
        {"a FIFO in the tree", "linux-x64", {{"run", linux_script()}},
         [](const std::string& app) {
             fs::create_directories(app + "/sub");
             ::mkfifo((app + "/sub/pipe").c_str(), 0644);
         },
         "run", {}, {"/sub/pipe'", "a FIFO"}},
        {"name over 1023 UTF-16 units", "linux-x64", {{"run", linux_script()}, {big_dirs + "/" + units_of("x", 56), "x"}}, {},
         "run", {}, {units_of("x", 56) + "'", "1024 UTF-16 units", "at most 1023"}},
        {"name holding ':'", "linux-x64", {{"run", linux_script()}, {"data/a:b.txt", "x"}}, {}, "run", {},
         {"/data/a:b.txt'", "':'"}},
        {"name holding '\\'", "windows-x64", {{"run.exe", windows_program()}, {"data/a\\b.txt", "x"}}, {}, "run.exe", {},
         {"/data/a\\b.txt'", "separator"}},
        {"name that is not UTF-8", "linux-x64", {{"run", linux_script()}, {"data/bad\xff.txt", "x"}}, {}, "run", {},
         {"/data/bad\\xFF.txt'", "not valid UTF-8"}},
        {"entry with a '..' component", "linux-x64", {{"run", linux_script()}}, {}, "bin/../../run", {}, {"'..'"}},
        {"entry with a leading '/'", "linux-x64", {{"run", linux_script()}}, {}, "/run", {}, {"'/run'", "relative"}},
        {"entry with a leading '\\'", "windows-x64", {{"run.exe", windows_program()}}, {}, "\\run.exe", {},
         {"'\\run.exe'", "relative"}},
        {"entry holding ':'", "windows-x64", {{"run.exe", windows_program()}}, {}, "C:run.exe", {}, {"'C:run.exe'", "':'"}},
        {"names equal but for case", "windows-x64", {{"run.exe", windows_program()}, {"doc/Readme.txt", "a"}, {"doc/README.TXT", "b"}},
         {}, "run.exe", {}, {"/doc/README.TXT'", "/doc/Readme.txt'", "letter case"}},
        {"names equal but for case, beyond ASCII", "windows-x64",
         {{"run.exe", windows_program()}, {"Café/a", "a"}, {"CAFÉ/a", "b"}}, {}, "run.exe", {}, {"/CAFÉ/a'", "letter case"}},
        {"a file and a directory equal but for case", "windows-x64",
         {{"run.exe", windows_program()}, {"lib", "a"}, {"LIB/x.dll", "b"}}, {}, "run.exe", {}, {"/lib'", "/LIB/x.dll'", "letter case"}},
        {".bat entry", "windows-x64", {{"setup.bat", "@echo off"}}, {}, "setup.bat", {}, {"setup.bat'", ".cmd"}},
        {".CMD entry", "windows-x64", {{"bin/Setup.CMD", "@echo off"}}, {}, "bin/Setup.CMD", {}, {"Setup.CMD'", ".bat"}},
        {"a device name", "windows-x64", {{"run.exe", windows_program()}, {"logs/nul.txt", "x"}}, {}, "run.exe", {},
         {"/logs/nul.txt'", "device"}},
        {"a trailing dot", "windows-x64", {{"run.exe", windows_program()}, {"notes./a.txt", "x"}}, {}, "run.exe", {},
         {"/notes.'", "trailing dot"}},
        {"a character Windows does not allow", "windows-x64", {{"run.exe", windows_program()}, {"what?.txt", "x"}}, {}, "run.exe",
         {}, {"/what?.txt'", "does not allow"}},
        {"a link outside the directory", "linux-x64", {{"run", linux_script()}},
         [](const std::string& app) { symlink_to(support::satchel_bin(), app + "/lib/outside"); }, "run", {},
         {"/lib/outside'", "outside the application directory"}},
        {"a link that leads nowhere", "linux-x64", {{"run", linux_script()}},
         [](const std::string& app) { symlink_to("missing", app + "/dangling"); }, "run", {},
         {"/dangling'", "leads nowhere"}},
        {"a link to a directory that holds it", "linux-x64", {{"run", linux_script()}, {"real/a", "x"}},
         [](const std::string& app) { symlink_to("..", app + "/real/up"); }, "run", {},
         {"/real/up'", "holds the link itself"}},
        {"a link to a directory outside", "linux-x64", {{"run", linux_script()}},
         [](const std::string& app) { symlink_to("/usr/share", app + "/share"); }, "run", {},
         {"/share'", "outside the application directory", "--exclude 'share' leaves it out"}},
        {"a reserved name with a superscript digit", "windows-x64", {{"run.exe", windows_program()}, {"log/COM\u00b9.txt", "x"}},
         {}, "run.exe", {}, {"/log/COM\u00b9.txt'", "device"}},
        {"a reserved name with a superscript three", "windows-x64", {{"run.exe", windows_program()}, {"lpt\u00b3", "x"}},
         {}, "run.exe", {}, {"/lpt\u00b3'", "device"}},
        {"an icon that is no icon", "windows-x64", {{"run.exe", windows_program()}, {"../not.ico", "GIF89a"}}, {}, "run.exe",
         {"--icon", "@/not.ico"}, {"not.ico'", "not an .ico file"}},
    };
    for (const Refusal& c : cases) {
        support::ScratchDir dir("refusal");
        std::string app = dir / "app", out = dir / "out", tmp = dir / "tmp";
        write_tree(app, c.tree);
        if (c.more) c.more(app);
        fs::create_directories(out);
        fs::create_directories(tmp);
        std::vector<std::string> args = {"pack", app, "--entry", c.entry, "--output", out + "/launcher", "--target",
                                         c.target, "--level", "1"};
        for (std::string o : c.options) args.push_back(o.rfind("@", 0) == 0 ? dir.path + o.substr(1) : o);
        support::Result r = pack(args, tmp);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        for (const std::string& fragment : c.expected)
            EXPECT_NE(r.err.find(fragment), std::string::npos) << c.what << ": no \"" << fragment << "\" in\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": one line\n" << r.err;
        expect_nothing_left(out, c.what);
        expect_nothing_left(tmp, c.what);
    }
}

TEST(Refusals, UnreadableFile) {
    support::ScratchDir dir("unreadable");
    std::string app = dir / "app", out = dir / "out", tmp = dir / "tmp";
    write_tree(app, {{"run", linux_script()}, {"etc/secret", "key"}});
    ::chmod((app + "/etc/secret").c_str(), 0);
    for (const std::string& d : {out, tmp}) {
        fs::create_directories(d);
        ::chmod(d.c_str(), 0777);  // for nobody, when the test runs as root
    }
    support::Result r = pack({"pack", app, "--entry", "run", "--output", out + "/launcher", "--target", "linux-x64"},
                             tmp, true);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read '" + app + "/etc/secret': Permission denied"), std::string::npos) << r.err;
    expect_nothing_left(out, "unreadable");
    expect_nothing_left(tmp, "unreadable");
}

// A file that another process keeps changing while the packer reads it.
TEST(Refusals, FileThatChangesWhileItIsPacked) {
    for (bool grows : {true, false}) {
        support::ScratchDir dir("changing");
        std::string app = dir / "app", out = dir / "out", tmp = dir / "tmp";
        write_tree(app, {{"run", linux_script()}, {"var/log", text_like(std::size_t(32) << 20, 11)}});
        fs::create_directories(out);
        fs::create_directories(tmp);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            int fd = ::open((app + "/var/log").c_str(), O_WRONLY);
            std::uint64_t counter = 0;
            while (!stop) {
                ++counter;
                if (grows)
                    (void)!::pwrite(fd, "more\n", 5, off_t(std::size_t(32) << 20) + off_t(counter * 5));
                else
                    (void)!::pwrite(fd, &counter, sizeof counter, 0);  // same size, other bytes
            }
            ::close(fd);
        });
        support::Result r = pack({"pack", app, "--entry", "run", "--output", out + "/launcher", "--target",
                                  "linux-x64", "--level", "1"},
                                 tmp);
        stop = true;
        writer.join();
        EXPECT_EQ(r.status, 1) << (grows ? "grows" : "rewritten") << "\n" << r.err;
        EXPECT_NE(r.err.find("'" + app + "/var/log' changed while it was packed"), std::string::npos) << r.err;
        expect_nothing_left(out, "changing");
        expect_nothing_left(tmp, "changing");
    }
}

// What looks close to a refusal but is packed.
TEST(Accepted, NamesAndLinksTheLauncherCanCarry) {
    support::ScratchDir dir("accepted");
    std::string app = dir / "app";
    // 8 levels of 120 units, separators, and 55 more units: exactly 1023.
    std::string longest = long_dirs() + "/" + units_of("y", 55);
    Tree tree = {{"run", linux_script()}, {"doc/Readme.txt", "#!/bin/sh\n# a\n"}, {"doc/README.TXT", "b"}, {"nul.txt", "n"},
                 {"setup.bat", "s"}, {"real/data.bin", "target of the link"}, {longest, "long"}};
    write_tree(app, tree);
    symlink_to("../real/data.bin", app + "/links/data.bin");
    support::Result r = satchel_cli({"pack", app, "--entry", "run", "--output", dir / "launcher", "--target",
                                 "linux-x64", "--level", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = satchel_cli({"list", dir / "launcher"});
    ASSERT_EQ(r.status, 0) << r.err;
    tree["links/data.bin"] = "target of the link";  // a link is carried as the file it leads to
    EXPECT_EQ(parse_listing(r.out).records, expected_records(tree, "run"));

    // The same entry spelled with '\', './' and doubled separators is still the entry.
    r = satchel_cli({"pack", app, "--entry", ".\\doc//Readme.txt", "--output", dir / "second", "--target", "linux-x64",
                 "--level", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = satchel_cli({"list", dir / "second"});
    EXPECT_EQ(parse_listing(r.out).records.at(0).name, "doc\\Readme.txt");
}

}  // namespace
