// What a launcher is without identity options (the user's own, apart from
// every other), what --shipped selects, the versions package managers write,
// and the warnings that a pack that goes ahead gives.
#include "tests/integration/packer_helpers.h"

using namespace packer_test;

namespace {

// A linux-x64 application: a script that runs, and a file of its own.
void write_app(const std::string& root, const std::string& own) {
    // Every tree written here has its entry at run, the name pack_linux passes with -e. The text
    // in package.json is what tells one application's unpacked files from another's.
    write_tree(root, {{"run", linux_script()}, {"package.json", own}});
}

// Packs root into out with the extra options; the summary line (or the error).
std::string pack_linux(const std::string& root, const std::string& out, const std::vector<std::string>& extra = {}) {
    // There is no --quiet here, because callers compare the summary line, which satchel writes to
    // the error stream. The extra options go after these, so a test can add an identity or
    // --shipped without repeating the common part.
    std::vector<std::string> args = {"pack", root, "-e", "run", "-o", out, "-t", "linux-x64", "--level", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    support::Result r = satchel_cli(args);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed pack is
    // recorded and its error text still goes back to the caller.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

support::RunOptions with_cache(const std::string& cache) {
    support::RunOptions o;
    o.env["XDG_CACHE_HOME"] = cache;
    return o;
}

// Two applications packed with the defaults unpack into directories of their
// own, named after their launchers; a --version of a pre-release goes into
// the directory whole; --shipped unpacks where the shipped build does.
TEST(Defaults, ApplicationsPackedWithoutIdentityOptionsUnpackApart) {
    support::ScratchDir dir("defaults-apart");
    write_app(dir / "alpha", "{\"name\": \"alpha\"}");
    write_app(dir / "beta", "{\"name\": \"beta\"}");
    std::string summary = pack_linux(dir / "alpha", dir / "out/alpha");
    // The comparison starts at the first semicolon, so it pins the target, product, version and
    // directory to the letter and leaves the figures before it, which vary with the payload, out
    // of the test.
    EXPECT_EQ(summary.substr(summary.find(';')),
              "; a linux-x64 launcher of 'alpha' 1.0.0.0 that unpacks to {CACHE_DIR}/alpha/app-1.0.0.0\n");
    pack_linux(dir / "beta", dir / "out/beta.run");
    // Both launchers run against the same cache before either package.json is read. If they shared
    // a directory, the second would have replaced the first one's file and the alpha check below
    // would fail. A launcher that did not run would leave nothing to read, hence the ASSERT.
    for (const char* name : {"alpha", "beta.run"})
        ASSERT_EQ(support::run_launcher("linux-x64", dir / ("out/" + std::string(name)), {}, with_cache(dir / "cache")).status, 0);
    EXPECT_EQ(support::read_file(dir / "cache/alpha/app-1.0.0.0/package.json"), "{\"name\": \"alpha\"}");
    EXPECT_EQ(support::read_file(dir / "cache/beta.run/app-1.0.0.0/package.json"), "{\"name\": \"beta\"}");

    // The output is named alpha-next, which would become the product by default. Passing --product
    // alpha puts this version under the same cache/alpha directory as the first one, as
    // app-0.28.2-beta beside app-1.0.0.0.
    summary = pack_linux(dir / "alpha", dir / "out/alpha-next", {"--product", "alpha", "--version", "0.28.2-beta"});
    EXPECT_EQ(summary.substr(summary.find(';')),
              "; a linux-x64 launcher of 'alpha' 0.28.2-beta that unpacks to {CACHE_DIR}/alpha/app-0.28.2-beta\n");
    ASSERT_EQ(support::run_launcher("linux-x64", dir / "out/alpha-next", {}, with_cache(dir / "cache")).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "cache/alpha/app-0.28.2-beta/package.json"));

    summary = pack_linux(dir / "alpha", dir / "out/shipped", {"--shipped"});
    EXPECT_EQ(summary.substr(summary.find(';')),
              "; a linux-x64 launcher of 'SORVAN Studio Setup' 1.43.2.0 by 'SORVAN' that unpacks to "
              "{CACHE_DIR}/SORVAN-Studio-Setup/1.43.2\n");
    ASSERT_EQ(support::run_launcher("linux-x64", dir / "out/shipped", {}, with_cache(dir / "cache")).status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "cache/SORVAN-Studio-Setup/1.43.2/package.json"));
    // One file is one file.
    write_tree(dir / "solo", {{"run", linux_script()}});
    summary = pack_linux(dir / "solo", dir / "out/solo");
    // The colon before and the comma after the text pin both the number and the singular: neither
    // '11 file' nor '1 files' would match.
    EXPECT_NE(summary.find(": 1 file, "), std::string::npos) << summary;
}

// The product is the output's name without .exe and nothing else; a version
// is read as its tag writes it.  Each row packs once and reads the
// configuration back with list.
TEST(Defaults, ProductNamesAndVersionsAsUsersWriteThem) {
    support::ScratchDir dir("defaults-names");
    write_app(dir / "app", "{}");
    const struct {
        const char* output;
        std::vector<std::string> extra;
        // An empty product marks a row whose pack must be refused. The loop then checks the status
        // alone and leaves the two version fields unread.
        const char* product;
        const char* version;
        const char* file_version;
    } cases[] = {
        {"plug-1.1", {}, "plug-1.1", "1.0.0.0", "1.0.0.0"},
        {"tool.v2.linux", {}, "tool.v2.linux", "1.0.0.0", "1.0.0.0"},
        {"Editor-Setup.EXE", {}, "Editor-Setup", "1.0.0.0", "1.0.0.0"},
        {"app.exe.exe", {}, "app.exe", "1.0.0.0", "1.0.0.0"},
        {".exe", {}, ".exe", "1.0.0.0", "1.0.0.0"},
        {"t1", {"--version", "v1.2.3"}, "t1", "1.2.3.0", "1.2.3.0"},
        {"t2", {"--version", "V2.0-rc1"}, "t2", "2.0-rc1", "2.0-rc1"},
        {"t3", {"--version", "1.2", "--file-version", "v3.4.5.6", "--product-version", "V7.8"}, "t3", "1.2.0.0",
         "3.4.5.6"},
        {"t4", {"--version", "vista-1.0"}, "", "", ""},  // not a tag: refused as before
    };
    for (const auto& c : cases) {
        const std::string out = dir / ("out/" + std::string(c.output));
        std::vector<std::string> args = {"pack", dir / "app", "-e", "run", "-o", out, "-t", "linux-x64", "--level",
                                         "1", "--quiet"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        support::Result r = satchel_cli(args);
        if (!*c.product) {
            // Status 2 goes with an option value that cannot be read, as it does for
            // --keep-versions two further down. The message is printed on failure but not
            // compared.
            EXPECT_EQ(r.status, 2) << c.output << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << c.output << "\n" << r.err;
        support::Result l = satchel_cli({"list", out});
        ASSERT_EQ(l.status, 0) << l.err;
        // Reads one value back from list's output, where a line has two spaces, the key, padding
        // and the value in single quotes. The two leading spaces matter: in the line of 'file
        // version' a single space stands before 'version', so a search for version does not stop
        // there.
        auto value = [&](const std::string& key) {
            std::size_t at = l.out.find("  " + key + " ");
            // A key that is not listed gives a text that no row expects, so the comparison fails
            // and shows which key was absent instead of cutting a string at a bad position.
            if (at == std::string::npos) return std::string("(no " + key + ")");
            // The quote is searched from the key onward, so the width of the padding does not
            // matter. For a product of 'plug-1.1' the text between the two quotes, plug-1.1, is
            // returned.
            std::size_t open = l.out.find('\'', at), close = l.out.find('\'', open + 1);
            return l.out.substr(open + 1, close - open - 1);
        };
        EXPECT_EQ(value("product"), c.product) << c.output;
        EXPECT_EQ(value("version"), c.version) << c.output;
        EXPECT_EQ(value("file version"), c.file_version) << c.output;
    }
}

// A pack that goes ahead but is likely not what was meant says so in one line
// each, after the launcher is written; a pack that is fine says nothing.
TEST(Defaults, WarningsSaveAUserAndRefuseNothing) {
    support::ScratchDir dir("defaults-warnings");
    // The windows-x64 launcher from the build directory serves as the GUI program of the tree. The
    // rows with gui.exe rest on its subsystem being GUI as built, before pack writes a launcher
    // from it.
    const std::string gui = support::read_file(support::build_dir() + "/lib/satchel/windows-x64/launcher.exe");
    write_tree(dir / "app", {{"console.exe", hello_program("windows-x64")}, {"gui.exe", gui},
                             {"run", linux_script()}});
    const std::string app = dir / "app", out = dir / "out";
    // The advice depends on where the GUI launcher came from. Here the user asked with --gui, so
    // the way out is to drop it; in the next text --shipped chose it, so the way out is to add
    // --console.
    const std::string console_entry = "satchel pack: warning: entry '" + app + "/console.exe' is a console program "
                                      "and --gui makes a GUI launcher: started from a console, it gets a console "
                                      "window of its own and the shell does not wait for it (without --gui a "
                                      "console launcher)\n";
    const std::string shipped_console_entry = "satchel pack: warning: entry '" + app + "/console.exe' is a console "
                                              "program and the launcher a GUI one: started from a console, it gets a "
                                              "console window of its own and the shell does not wait for it "
                                              "(--console makes a console launcher)\n";
    const struct {
        const char* what;
        // Each row must begin with -e, the entry, -o and the output in this order, because the
        // loop below takes args[3] as the path of the launcher. Rows without -t come out as
        // windows-x64 launchers.
        std::vector<std::string> args;
        // The whole error stream is compared with this, so an empty text means that the pack must
        // print nothing, and a second warning would fail a row that expects one.
        std::string warnings;
    } cases[] = {
        {"a console entry in a GUI launcher", {"-e", "console.exe", "-o", out + "/a.exe", "--gui"}, console_entry},
        {"a console entry in the shipped GUI launcher", {"-e", "console.exe", "-o", out + "/a2.exe", "--shipped"},
         shipped_console_entry},
        {"a console entry with the defaults", {"-e", "console.exe", "-o", out + "/a3.exe"}, ""},
        {"a GUI entry in a console launcher", {"-e", "gui.exe", "-o", out + "/b.exe", "--console"},
         "satchel pack: warning: entry '" + app + "/gui.exe' is a GUI program and --console makes a console "
         "launcher: started from Explorer, it opens a console window beside the program\n"},
        {"a windows-x64 launcher without .exe", {"-e", "console.exe", "-o", out + "/c", "--console"},
         "satchel pack: warning: --output '" + out + "/c' does not end in .exe: Windows runs a program by that "
         "name only, Explorer and the command prompt take anything else for a document\n"},
        {"a relative spec", {"-e", "run", "-o", out + "/d", "-t", "linux-x64", "--spec", "apps\\{PRODUCT}"},
         "satchel pack: warning: --spec 'apps\\{PRODUCT}' is relative: the launcher unpacks below whatever directory "
         "it is started in (begin it with {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR})\n"},
        {"a spec with '..'", {"-e", "run", "-o", out + "/e", "-t", "linux-x64", "--spec", "{CACHE_DIR}\\..\\x"},
         "satchel pack: warning: --spec '{CACHE_DIR}\\..\\x' has a '..' level, which leads out of the directory "
         "above it\n"},
        {"the shipped spec with a version of its own", {"-e", "run", "-o", out + "/f", "-t", "linux-x64", "--shipped",
                                                         "--version", "2.0"},
         "satchel pack: warning: --spec '{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2' holds the version '1.43.2' as "
         "text, not {VERSION}: launchers of every --version unpack into the same directory\n"},
        {"a literal version with --version", {"-e", "run", "-o", out + "/g", "-t", "linux-x64", "--spec",
                                               "{CACHE_DIR}\\x\\1.5", "--version", "1.5"},
         "satchel pack: warning: --spec '{CACHE_DIR}\\x\\1.5' holds the version '1.5' as text, not {VERSION}: "
         "launchers of every --version unpack into the same directory\n"},
        {"a console launcher of a console entry", {"-e", "console.exe", "-o", out + "/h.EXE", "--console"}, ""},
        {"a GUI launcher of a GUI entry", {"-e", "gui.exe", "-o", out + "/i.exe"}, ""},
        {"--gui for a GUI entry", {"-e", "gui.exe", "-o", out + "/i2.exe", "--gui"}, ""},
        {"the defaults for linux-x64", {"-e", "run", "-o", out + "/j", "-t", "linux-x64"}, ""},
        {"a version token beside a number", {"-e", "run", "-o", out + "/k", "-t", "linux-x64", "--spec",
                                              "{CACHE_DIR}\\app2.0\\{VERSION}", "--version", "3.0"}, ""},
        {"a drive letter for windows-x64", {"-e", "gui.exe", "-o", out + "/l.exe", "--spec", "D:\\Apps\\x"}, ""},
    };
    for (const auto& c : cases) {
        // --quiet leaves out the summary but not the warnings, which is what makes an exact
        // comparison of the error stream possible. The lowest level will do, as nothing here
        // depends on the size of the result.
        std::vector<std::string> args = {"pack", app, "--quiet", "--level", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        support::Result r = satchel_cli(args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, c.warnings) << c.what;
        std::string output = c.args[3];
        // A warning must not stop the pack. The rows share one tree but each has an output of its
        // own, so a file found here was written by this row.
        EXPECT_TRUE(fs::is_regular_file(output)) << c.what;
    }
    // A pack refused for another reason gives its refusal alone.
    write_tree(dir / "refused", {{"console.exe", hello_program("windows-x64")}, {"a:b", "x"}});
    // The output has no .exe, which for a windows-x64 launcher would bring the warning of the row
    // with /c above. The exact comparison below shows that the warning is held back when the name
    // a:b gets the pack refused.
    support::Result r = satchel_cli({"pack", dir / "refused", "-e", "console.exe", "-o", out + "/m", "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "satchel pack: '" + dir / "refused" + "/a:b': the name holds ':', which a record name may not "
                     "hold\n");
}

// A launcher of the user's own is what its entry is; --console and --gui
// choose; --shipped and --attached-data (which has no entry) make a GUI one
// unless --console says otherwise.  list shows which.
TEST(Defaults, TheEntryDecidesTheSubsystem) {
    support::ScratchDir dir("defaults-subsystem");
    const std::string gui = support::read_file(support::build_dir() + "/lib/satchel/windows-x64/launcher.exe");
    write_tree(dir / "app", {{"console.exe", hello_program("windows-x64")}, {"gui.exe", gui}});
    // Attached data made elsewhere, around a console program.
    support::write_file(dir / "attached.bin",
                        support::attached_data(support::zstd_cli_compress(
                            support::record_bytes({{u"run.exe", hello_program("windows-x64")}}), {"-3"})));
    const struct {
        const char* entry;
        std::vector<std::string> extra;
        // This is the word as list prints it, 'console' or 'GUI'. The search below adds the padded
        // label before it and a newline after it, so the whole value has to match.
        const char* subsystem;
    } cases[] = {
        {"console.exe", {}, "console"},
        {"gui.exe", {}, "GUI"},
        {"console.exe", {"--gui"}, "GUI"},
        {"gui.exe", {"--console"}, "console"},
        {"console.exe", {"--console"}, "console"},
        {"console.exe", {"--shipped"}, "GUI"},
        {"console.exe", {"--shipped", "--console"}, "console"},
        {"console.exe", {"--product", "Named", "--version", "2.0"}, "console"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = dir / ("out/l" + std::to_string(n++) + ".exe");
        std::vector<std::string> args = {"pack", dir / "app", "-e", c.entry, "-o", out, "--quiet", "--level", "1"};
        // The row's options come last. The row with --product and --version is there to show that
        // naming an identity does not move the launcher away from the entry's own subsystem.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << c.entry << "\n" << r.err;
        support::Result l = satchel_cli({"list", out});
        EXPECT_NE(l.out.find(std::string("  subsystem              ") + c.subsystem + "\n"), std::string::npos)
            << c.entry << " " << (c.extra.empty() ? "" : c.extra.front()) << "\n" << l.out;
    }
    // The program inside the attached data is a console one, yet the launcher is GUI without
    // --console: the subsystem is not read from the records.
    for (const auto& [extra, subsystem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "GUI"}, {{"--console"}, "console"}}) {
        const std::string out = dir / ("out/a" + std::to_string(n++) + ".exe");
        // No --level is passed with --attached-data, since the stream is already compressed. The
        // counter n runs on from the first loop.
        std::vector<std::string> args = {"pack", "--attached-data", dir / "attached.bin", "-o", out, "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_EQ(satchel_cli(args).status, 0);
        EXPECT_NE(satchel_cli({"list", out}).out.find("  subsystem              " + subsystem + "\n"), std::string::npos)
            << "--attached-data " << subsystem;
    }
    // The entry is a Windows program in a linux-x64 pack, but the exact text shows that the
    // refusal concerns --gui alone. It ends with status 1, whereas two options that exclude each
    // other, as in the next pack, end with status 2.
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "console.exe", "-o", dir / "x", "-t", "linux-x64",
                                     "--gui"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "satchel pack: --gui is for windows-x64 launchers; a linux-x64 launcher has none\n");
    r = satchel_cli({"pack", dir / "app", "-e", "console.exe", "-o", dir / "y.exe", "--gui", "--console"});
    EXPECT_EQ(r.status, 2) << r.err;
}

// Over 32 MiB of files, a launcher that checks them all at every start says
// so in one line after the summary, and how to skip it; not with a stamp, not
// for a smaller payload, not with --quiet.
TEST(Defaults, ALargePayloadCheckedAtEveryStartGetsOneHint) {
    support::ScratchDir dir("defaults-hint");
    write_tree(dir / "small", {{"run", linux_script()}, {"data.bin", std::string(std::size_t(31) << 20, 'x')}});
    // The payload is one byte over the limit, 33554433 against 33554432, and the hint still rounds
    // it to 32.0 MiB. The small tree has 31 MiB and the script, so it stays below. The size that
    // counts is that of the files: a run of one letter compresses to very little, yet it has to be
    // decoded and checked in full.
    write_tree(dir / "large", {{"run", linux_script()}, {"data.bin", std::string((std::size_t(32) << 20) + 1, 'x')}});
    const std::string hint = "satchel: hint: every start decodes and checks all 32.0 MiB; --reuse stamp lets a start "
                             "whose files are as the last one left them skip that (see \"Start stamps\" in the guide)\n";
    const struct {
        const char* tree;
        std::vector<std::string> extra;
        // The hint depends on what a start has to do. --reuse crc still reads everything and keeps
        // the hint, --reuse stamp can skip the work and loses it.
        bool hinted;
    } cases[] = {
        {"large", {}, true},
        {"large", {"--reuse", "crc"}, true},
        {"small", {}, false},
        {"large", {"--reuse", "stamp"}, false},
        {"large", {"--quiet"}, false},
    };
    // n is advanced while the output path is built, so the number in a failure message is one more
    // than the one in the launcher's name: a message with 1 is about out/l0.
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"pack", dir / c.tree, "-e", "run", "-o", dir / ("out/l" + std::to_string(n++)),
                                         "-t", "linux-x64", "--level", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The search is for the prefix alone, so a hint with any other wording would also fail the
        // rows that expect none. The full text is compared only where a hint is due.
        const bool hinted = r.err.find("satchel: hint: ") != std::string::npos;
        EXPECT_EQ(hinted, c.hinted) << c.tree << " " << n << "\n" << r.err;
        if (c.hinted) {
            // The summary, then the hint, and nothing else.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
            // With two newlines counted above, what follows the first one is the complete second
            // line, its own newline included.
            EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), hint);
        }
    }
}

// A GUI launcher of the user's own shows in a window a message that no
// stream can take; a console one and --shipped do not; --error-window and
// --no-error-window choose.  list shows the setting.
TEST(Defaults, TheErrorWindowIsOnForAGuiLauncherOfTheUsersOwn) {
    support::ScratchDir dir("defaults-error-window");
    const std::string gui = support::read_file(support::build_dir() + "/lib/satchel/windows-x64/launcher.exe");
    write_tree(dir / "app", {{"console.exe", hello_program("windows-x64")}, {"gui.exe", gui}});
    support::write_file(dir / "attached.bin",
                        support::attached_data(support::zstd_cli_compress(
                            support::record_bytes({{u"run.exe", hello_program("windows-x64")}}), {"-3"})));
    const std::string data = dir / "attached.bin";
    const struct {
        std::vector<std::string> args;  // after "pack"; -o follows
        // The default follows the launcher's final subsystem and not the entry's: console.exe with
        // --gui gives yes, gui.exe with --console gives no. An explicit --error-window wins over
        // both the console default and --shipped.
        const char* window;
    } cases[] = {
        {{dir / "app", "-e", "gui.exe"}, "yes"},
        {{dir / "app", "-e", "console.exe"}, "no"},
        {{dir / "app", "-e", "console.exe", "--gui"}, "yes"},
        {{dir / "app", "-e", "gui.exe", "--console"}, "no"},
        {{dir / "app", "-e", "gui.exe", "--no-error-window"}, "no"},
        {{dir / "app", "-e", "console.exe", "--error-window"}, "yes"},
        {{dir / "app", "-e", "gui.exe", "--shipped"}, "no"},
        {{dir / "app", "-e", "gui.exe", "--shipped", "--error-window"}, "yes"},
        {{"--attached-data", data}, "yes"},
        {{"--attached-data", data, "--console"}, "no"},
        {{"--attached-data", data, "--shipped"}, "no"},
        {{"--attached-data", data, "--no-error-window"}, "no"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = dir / ("out/w" + std::to_string(n++) + ".exe");
        std::vector<std::string> args = {"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-o", out, "--quiet"});
        // The first argument tells the two kinds of row apart. --level applies to packing a tree,
        // while attached data arrives compressed.
        if (c.args[0] != "--attached-data") args.insert(args.end(), {"--level", "1"});
        std::string shown;
        // The text for failure messages starts at index 1, which skips the tree's directory or the
        // word --attached-data and keeps the options that differ from row to row.
        for (std::size_t i = 1; i < c.args.size(); ++i) shown += " " + c.args[i];
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << shown << "\n" << r.err;
        support::Result l = satchel_cli({"list", out});
        EXPECT_NE(l.out.find(std::string("  error window           ") + c.window + "\n"), std::string::npos)
            << shown << "\n" << l.out;
    }
    // Even the option that turns the window off is refused for linux-x64, although its result
    // would be the same as without it: the setting does not exist for that target.
    for (const char* option : {"--error-window", "--no-error-window"}) {
        support::Result r = satchel_cli({"pack", dir / "app", "-e", "console.exe", "-o", dir / "x", "-t", "linux-x64",
                                         option});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, std::string("satchel pack: ") + option +
                             " is for windows-x64 launchers; a linux-x64 launcher has none\n");
    }
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "gui.exe", "-o", dir / "y.exe", "--error-window",
                                     "--no-error-window"});
    EXPECT_EQ(r.status, 2) << r.err;
    // The two options exclude each other, and the refusal has to come before anything is written
    // to the output path.
    EXPECT_FALSE(fs::exists(dir / "y.exe"));
}

}  // namespace

namespace {

// A launcher of the user's own prunes and keeps two versions; --shipped does
// neither; --prune, --no-prune and --keep-versions choose, for --attached-data
// too.  list shows what was chosen.
TEST(Defaults, PruningAndTheVersionsKept) {
    support::ScratchDir dir("defaults-prune");
    write_app(dir / "app", "{}");
    support::write_file(dir / "attached.bin", support::attached_data(support::zstd_cli_compress(
                                                  support::record_bytes({{u"run", linux_script()}}), {"-3"})));
    const struct {
        // A leading --attached-data is a marker for the loop and not passed on as it stands: the
        // loop removes it and puts the option with its file in front. It must be the first element
        // to be recognised.
        std::vector<std::string> extra;
        const char* prune;  // list's lines
        // The count is separate from pruning. --no-prune still lists 2, --shipped --prune still
        // lists all, and --shipped --keep-versions 3 lists 3 with pruning off.
        const char* keep;
    } cases[] = {
        {{}, "yes", "2"},
        {{"--no-prune"}, "no", "2"},
        {{"--keep-versions", "all"}, "yes", "all"},
        {{"--keep-versions", "1"}, "yes", "1"},
        {{"--no-prune", "--keep-versions", "all"}, "no", "all"},
        {{"--shipped"}, "no", "all"},
        {{"--shipped", "--prune"}, "yes", "all"},
        {{"--shipped", "--keep-versions", "3"}, "no", "3"},
        {{"--prune"}, "yes", "2"},
        {{"--attached-data"}, "yes", "2"},
        {{"--attached-data", "--shipped"}, "no", "all"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = dir / ("out/l" + std::to_string(n++));
        // The arguments are put together from the middle: these shared options first, then the
        // word pack and its source in front, then the row's own options at the end.
        std::vector<std::string> args = {"-o", out, "-t", "linux-x64", "--quiet"};
        std::vector<std::string> extra = c.extra;
        if (!extra.empty() && extra[0] == "--attached-data") {
            extra.erase(extra.begin());
            args.insert(args.begin(), {"pack", "--attached-data", dir / "attached.bin"});
        } else {
            args.insert(args.begin(), {"pack", dir / "app", "-e", "run", "--level", "1"});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        support::Result l = satchel_cli({"list", out});
        // Both lines are searched as one text, so the keep versions line has to follow the prune
        // line directly, and each value has to end its line.
        EXPECT_NE(l.out.find(std::string("  prune                  ") + c.prune + "\n  keep versions          " +
                             c.keep + "\n"),
                  std::string::npos)
            << n << "\n" << l.out;
    }
    const struct {
        std::vector<std::string> extra;
        std::string err;
    } wrong[] = {
        {{"--keep-versions", "0"},
         "satchel pack: --keep-versions '0': the number of versions kept is a whole number from 1 to 65535, or all\n"},
        {{"--keep-versions", "two"},
         "satchel pack: --keep-versions 'two': the number of versions kept is a whole number from 1 to 65535, or "
         "all\n"},
        {{"--prune", "--no-prune"}, "satchel pack: --prune excludes --no-prune\n"},
    };
    // The rows share one output path, which works because no refused pack may leave a file there.
    // A launcher written by one row would also fail the rows after it.
    for (const auto& w : wrong) {
        std::vector<std::string> args = {"pack", dir / "app", "-e", "run", "-o", dir / "out/wrong", "-t", "linux-x64"};
        args.insert(args.end(), w.extra.begin(), w.extra.end());
        support::Result r = satchel_cli(args);
        EXPECT_EQ(r.status, 2) << w.err;
        EXPECT_EQ(r.err, w.err);
        EXPECT_FALSE(fs::exists(dir / "out/wrong"));
    }
}

// No file at the top of the tree may take a name the launcher keeps in its
// target directory for itself, in every build of the user's own (for
// windows-x64 in any letter case); with --shipped only those it uses.  A file
// of that name one level down is any other file.
TEST(Defaults, TheNamesTheLauncherKeepsForItselfAreRefused) {
    support::ScratchDir dir("defaults-reserved");
    const struct {
        const char* target;
        // This is a path relative to the top of the tree. The row with sub/ differs from the
        // refused .satchel-lock row just by that level and is packed.
        const char* name;
        // With --shipped alone, .satchel-lock is free to use. Adding --prune brings the lock back
        // into use and --keep-versions 2 the record, and each name is then refused. Turning both
        // features off without --shipped does not free the lock's name.
        std::vector<std::string> extra;
        const char* kept;  // what the refusal names; nullptr: packed
    } cases[] = {
        {"linux-x64", ".satchel-record", {}, "the record of what it unpacked"},
        {"linux-x64", ".satchel-record.new", {}, "the record of what it unpacked"},
        {"linux-x64", ".satchel-lock", {}, "the lock"},
        {"linux-x64", ".satchel-stamp", {}, "the start stamp"},
        {"linux-x64", ".satchel-lock", {"--no-prune", "--keep-versions", "all"}, "the lock"},
        {"linux-x64", ".Satchel-Lock", {}, nullptr},
        {"linux-x64", "sub/.satchel-lock", {}, nullptr},
        {"windows-x64", ".SATCHEL-RECORD", {}, "the record of what it unpacked"},
        {"windows-x64", ".satchel-Lock", {}, "the lock"},
        {"linux-x64", ".satchel-lock", {"--shipped"}, nullptr},
        {"linux-x64", ".satchel-record", {"--shipped", "--keep-versions", "2"}, "the record of what it unpacked"},
        {"linux-x64", ".satchel-lock", {"--shipped", "--prune"}, "the lock"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const bool windows = support::is_windows(c.target);
        // Each row has a tree of its own, since a reserved name left behind by one row would get
        // the next row's pack refused.
        const std::string app = dir / ("app" + std::to_string(n));
        const std::string entry = windows ? "run.exe" : "run";
        // The entry suits the target, so the second file is the one reason a pack could be refused
        // here.
        write_tree(app, {{entry, windows ? hello_program(c.target) : linux_script()}, {c.name, "mine"}});
        const std::string out = dir / ("out/l" + std::to_string(n++) + (windows ? ".exe" : ""));
        std::vector<std::string> args = {"pack", app, "-e", entry, "-o", out, "-t", c.target, "--quiet", "--level", "1"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        support::Result r = satchel_cli(args);
        if (!c.kept) {
            EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        // The message quotes the name in the letters of the tree, such as .SATCHEL-RECORD, and not
        // in the launcher's own spelling. The remark on letter case appears for windows-x64 alone,
        // where .satchel-Lock counts as the lock; on linux-x64 .Satchel-Lock is a different file
        // and is packed.
        EXPECT_EQ(r.err, "satchel pack: '" + app + "/" + c.name + "' has the name of " + c.kept +
                             " that the launcher keeps in its target directory" +
                             (windows ? " (names are compared in any letter case for windows-x64)" : "") +
                             "; rename it\n");
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

}  // namespace
