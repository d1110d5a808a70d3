// The packer's command line as a user meets it: one line per error, usage
// errors (status 2) told apart from refusals (status 1), every problem of a
// tree named in one run, and nothing left behind by any of them.
#include "tests/integration/packer_helpers.h"

#include <set>

#include <functional>

using namespace packer_test;

namespace {

// When the text holds no line feed, find gives npos and substr returns the whole string, so an
// empty error output yields "" rather than a failure here.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// getline drops each line feed and a closing one adds no empty entry, so "a\nb\n" and "a\nb" both
// give two lines. A blank line in the middle still counts as a line, which matters where the size
// of the result is compared.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

// Gives the names directly inside dir, without descending. A directory that does not exist gives
// the same empty list as an empty one. A subdirectory left behind shows up under its own name,
// even if there is nothing in it.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> v;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to make comparisons
    // repeatable.
    std::sort(v.begin(), v.end());
    return v;
}

// One row of the table below, filled by position. The last two members have defaults, so a row may
// stop after first, but a row that sets lines must give a setup before it.
struct CliCase {
    const char* what;
    std::vector<std::string> args;  // "@" at the start of an argument stands for the case's directory
    int status;
    // Must not be empty, since its last character is looked at. If it ends in a space, it is only
    // the beginning of the expected line, and whatever follows is not compared.
    std::string first;              // the first line of standard error, "@" as above
    // Runs after the common tree is written, so it can add to app/, and before out/ and tmp/
    // exist. An empty function is skipped.
    std::function<void(const std::string& dir)> setup = {};  // more in the case's directory
    // The exact number, not a minimum. A tree with two problems needs 3: one line for each problem
    // and one for the count.
    std::size_t lines = 1;          // of standard error
};

// What every refused version is told.
const std::string VERSION_FORM =
    ": a version is two to four numbers A.B[.C[.D]], each from 0 to 65535, then perhaps a part that begins with "
    "'-', '+', '~' or a letter (for example 1.43.2.0, 1.2 for 1.2.0.0, 0.28.2-beta)";

TEST(CommandLine, EachCaseHasItsStatusItsOneLineAndLeavesNothingBehind) {
    const std::string pe = hello_program("windows-x64"), elf = hello_program("linux-x64");
    // APP_DIR @/app holds a Windows and a Linux program and a script; out/ and
    // tmp/ (TMPDIR) must be as empty afterwards as they were before.
    auto app = [&](const std::string& dir) {
        write_tree(dir + "/app", {{"bin/hello.exe", pe}, {"bin/hello", elf}, {"run.sh", linux_script()},
                                  {"doc/readme.txt", "text"}});
    };
    const std::vector<std::string> win = {"pack", "@/app", "-e", "bin/hello.exe", "-o", "@/out/app.exe"};
    const std::vector<std::string> lin = {"pack", "@/app", "-e", "bin/hello", "-o", "@/out/app", "-t", "linux-x64"};
    auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    std::vector<CliCase> cases = {
        {"no command", {}, 2, "satchel: a command is needed: pack, list, verify or extract ('satchel --help' says more)"},
        {"unknown command, close to one", {"pakc"}, 2,
         "satchel: unknown command 'pakc'; the commands are pack, list, verify, extract, help and completions (did you mean 'pack'?)"},
        {"unknown command, a prefix of one", {"ext", "x"}, 2,
         "satchel: unknown command 'ext'; the commands are pack, list, verify, extract, help and completions (did you mean 'extract'?)"},
        {"unknown command, close to none", {"frobnicate"}, 2,
         "satchel: unknown command 'frobnicate'; the commands are pack, list, verify, extract, help and completions"},
        {"unknown option of satchel itself", {"--bogus"}, 2,
         "satchel: unknown option '--bogus'; satchel itself takes --help or --version, else a command: pack, list, "
         "verify or extract"},
        {"an option without its value", with(win, {"--level"}), 2, "satchel pack: --level needs a value (N)"},
        {"an option given twice", with(win, {"--entry", "run.sh"}), 2,
         "satchel pack: --entry is given 2 times; it takes one value"},
        {"unknown option", with(win, {"--nope"}), 2,
         "satchel pack: unknown option or unexpected argument '--nope' ('satchel pack --help' lists the options)"},
        {"unknown option of list", {"list", "--nope", "@/x"}, 2,
         "satchel list: unknown option or unexpected argument '--nope' ('satchel list --help' lists the options)"},
        {"a misspelt option", with(win, {"--entrypoint", "bin/hello.exe"}), 2,
         "satchel pack: unknown option or unexpected argument '--entrypoint'; did you mean '--entry'? ('satchel pack "
         "--help' lists the options)"},
        {"a misspelt option with its value", with(win, {"--exlcude=doc/"}), 2,
         "satchel pack: unknown option or unexpected argument '--exlcude=doc/'; did you mean '--exclude'? ('satchel "
         "pack --help' lists the options)"},
        {"a misspelt option of list", {"list", "--jsno", "@/x"}, 2,
         "satchel list: unknown option or unexpected argument '--jsno'; did you mean '--json'? ('satchel list "
         "--help' lists the options)"},
        {"a misspelt help", {"hlep"}, 2,
         "satchel: unknown command 'hlep'; the commands are pack, list, verify, extract, help and completions (did "
         "you mean 'help'?)"},
        {"help about no command", {"help", "pakc"}, 2,
         "satchel help: unknown command 'pakc'; the commands are pack, list, verify, extract, help and completions "
         "(did you mean 'pack'?)"},
        {"completions for a shell not known", {"completions", "zsh"}, 2,
         "satchel completions: 'zsh': the shells are bash and powershell"},
        {"completions without a shell", {"completions"}, 2, "satchel completions: SHELL is needed: bash or powershell"},
        {"a version of five numbers", with(win, {"--version", "1.2.3.4.5"}), 2,
         "satchel pack: --version '1.2.3.4.5'" + VERSION_FORM},
        {"a version after a letter", with(win, {"--version", "x1.2"}), 2, "satchel pack: --version 'x1.2'" + VERSION_FORM},
        {"a tag's v before nothing", with(win, {"--version", "v"}), 2, "satchel pack: --version 'v'" + VERSION_FORM},
        {"a version with a space", with(win, {"--version", "1.2 beta"}), 2,
         "satchel pack: --version '1.2 beta'" + VERSION_FORM},
        {"a version with an empty pre-release", with(win, {"--version", "1.2-"}), 2,
         "satchel pack: --version '1.2-'" + VERSION_FORM},
        {"a second APP_DIR", with(win, {"@/other"}), 2,
         "satchel pack: unknown option or unexpected argument '@/other' ('satchel pack --help' lists the options)"},
        {"no output", {"pack", "@/app", "-e", "bin/hello.exe"}, 2,
         "satchel pack: --output is required: the launcher to write"},
        {"APP_DIR without --entry", {"pack", "@/app", "-o", "@/out/x"}, 2,
         "satchel pack: --entry is required with APP_DIR"},
        {"APP_DIR and --attached-data", with(win, {"--attached-data", "@/app/doc/readme.txt"}), 2,
         "satchel pack: APP_DIR excludes --attached-data"},
        {"level 0", with(win, {"--level", "0"}), 2,
         "satchel pack: --level '0': the Zstandard level is a whole number from 1 to 22"},
        {"level that is no number", with(win, {"-l", "high"}), 2,
         "satchel pack: --level 'high': the Zstandard level is a whole number from 1 to 22"},
        {"threads 0", with(win, {"--threads", "0"}), 2,
         "satchel pack: --threads '0': the number of threads is a whole number from 1 to 200"},
        {"an unknown way of reuse", with(win, {"--reuse", "stamps"}), 2, "satchel pack: --reuse 'stamps': crc or stamp"},
        {"unknown target", with(win, {"--target", "macos"}), 2,
         "satchel pack: --target 'macos': the target is windows-x64 or linux-x64"},
        {"a version of one number", with(win, {"--version", "7"}), 2,
         "satchel pack: --version '7'" + VERSION_FORM},
        {"a version part over 65535", with(win, {"--file-version", "1.2.3.65536"}), 2,
         "satchel pack: --file-version '1.2.3.65536'" + VERSION_FORM},
        {"a version with a letter", with(win, {"--product-version", "1.2.x"}), 2,
         "satchel pack: --product-version '1.2.x'" + VERSION_FORM},
        {"a spec with an unknown token", with(lin, {"--spec", "{CACHE}\\app"}), 2,
         "satchel pack: --spec '{CACHE}\\app': the launcher knows no token {CACHE} (it knows {TEMP} {PROGRAM} "
         "{PROGRAM_BASE} {PROGRAM_DIR} {PID} {HOME} {CACHE_DIR} {COMPANY} {PRODUCT} {VERSION} {FILE_VERSION} "
         "{PRODUCT_VERSION} {RANDOM} {TIME_US} {TIME})"},
        {"a spec with an unclosed token", with(lin, {"--spec", "{CACHE_DIR\\app"}), 2,
         "satchel pack: --spec '{CACHE_DIR\\app': a token without its closing '}' (the launcher drops "
         "\"{CACHE_DIR\\app\")"},
        // Control characters in no text option (the launcher shows its spec
        // raw); the refusal shows them escaped.
        {"a spec with a control character", with(win, {"--spec", "{TEMP}\\a\x1b[2Jb{X}"}), 2,
         "satchel pack: --spec '{TEMP}\\a\\x1B[2Jb{X}': control characters are not allowed"},
        {"a spec with a tab", with(lin, {"--spec", "{TEMP}\\a\tb"}), 2,
         "satchel pack: --spec '{TEMP}\\a\\x09b': control characters are not allowed"},
        {"a product with a C1 control", with(win, {"--product", "App\xc2\x9b" "1m"}), 2,
         "satchel pack: --product 'App\\u009B1m': control characters are not allowed"},
        {"a company with DEL", with(win, {"--company", "A\x7f" "B"}), 2,
         "satchel pack: --company 'A\\x7FB': control characters are not allowed"},
        {"a copyright with a line feed", with(win, {"--copyright", "(c) 2025\nAcme"}), 2,
         "satchel pack: --copyright '(c) 2025\\x0AAcme': control characters are not allowed"},
        // The version resource's texts share its 65535 bytes.
        {"a company too long for the version resource", with(win, {"--company", std::string(40000, 'c')}), 1,
         "satchel pack: --company: a text of 40000 UTF-16 units, too long for the version resource, whose texts "
         "(company, product, description, copyright, versions and the output's name) take 80540 bytes there; at "
         "most 65535 fit"},
        // Nor format characters, which show as nothing yet make a name read
        // as another: refused in every text option, and shown escaped.
        {"a copyright with a zero width space", with(win, {"--copyright", "(c)\u200B2025 Acme"}), 2,
         "satchel pack: --copyright '(c)\\u200B2025 Acme': format characters are not allowed"},
        {"a spec with a right-to-left override", with(lin, {"--spec", "{TEMP}\\a\u202Eb{X}"}), 2,
         "satchel pack: --spec '{TEMP}\\a\\u202Eb{X}': format characters are not allowed"},
        {"a spec with a zero width space", with(lin, {"--spec", "{CACHE_DIR}\\App\u200B\\x"}), 2,
         "satchel pack: --spec '{CACHE_DIR}\\App\\u200B\\x': format characters are not allowed"},
        {"a spec with a soft hyphen", with(win, {"--spec", "{CACHE_DIR}\\Ap\u00ADp"}), 2,
         "satchel pack: --spec '{CACHE_DIR}\\Ap\\u00ADp': format characters are not allowed"},
        {"a product with a right-to-left mark", with(win, {"--product", "App\u200F"}), 2,
         "satchel pack: --product 'App\\u200F': format characters are not allowed"},
        {"a company with a byte order mark", with(win, {"--company", "\uFEFFAcme"}), 2,
         "satchel pack: --company '\\uFEFFAcme': format characters are not allowed"},
        {"a description with a line separator", with(win, {"--description", "Tool\u2028Other"}), 2,
         "satchel pack: --description 'Tool\\u2028Other': format characters are not allowed"},
        {"a company with an Arabic letter mark", with(lin, {"--company", "A\u061CB"}), 2,
         "satchel pack: --company 'A\\u061CB': format characters are not allowed"},
        {"a product with a word joiner", with(lin, {"--product", "A\u2060B"}), 2,
         "satchel pack: --product 'A\\u2060B': format characters are not allowed"},
        {"a version with a zero width joiner", with(win, {"--version", "1.2\u200D"}), 2,
         "satchel pack: --version '1.2\\u200D': format characters are not allowed"},
        {"a file version with a Mongolian vowel separator", with(win, {"--file-version", "1.2\u180E"}), 2,
         "satchel pack: --file-version '1.2\\u180E': format characters are not allowed"},
        {"a product version with a tag character", with(win, {"--product-version", "1.2\U000E0041"}), 2,
         "satchel pack: --product-version '1.2\\U000E0041': format characters are not allowed"},
        {"attached data whose name holds a line feed", {"pack", "--attached-data", "@/no\nsuch", "-o", "@/out/app.exe"},
         1, "satchel pack: cannot read attached data '@/no\\x0Asuch': No such file or directory"},
        {"--icon for linux-x64", with(lin, {"--icon", "@/app/doc/readme.txt"}), 1,
         "satchel pack: --icon is for windows-x64 launchers; a linux-x64 launcher has none"},
        {"an empty exclude pattern", with(win, {"--exclude", ""}), 2,
         "satchel pack: --exclude '': an empty pattern matches nothing"},
        {"an absolute exclude pattern", with(win, {"--exclude", "/doc"}), 2,
         "satchel pack: --exclude '/doc': patterns are relative to APP_DIR, so it may not begin with '/'"},
        {"an exclude pattern with '..'", with(win, {"-x", "doc/../bin"}), 2,
         "satchel pack: --exclude 'doc/../bin': a '..' level names nothing below APP_DIR"},
        {"a Linux program for windows-x64", {"pack", "@/app", "-e", "bin/hello", "-o", "@/out/app.exe"}, 1,
         "satchel pack: entry '@/app/bin/hello': an ELF executable for Linux; windows-x64 runs only PE "
         "executables (PE32+ for x86-64); for Linux, add --target linux-x64"},
        {"a Windows program for linux-x64", {"pack", "@/app", "-e", "bin/hello.exe", "-o", "@/out/app", "-t", "linux-x64"}, 1,
         "satchel pack: entry '@/app/bin/hello.exe': a PE executable for Windows; linux-x64 runs only x86-64 ELF "
         "executables and scripts beginning with #!; for Windows, pack with --target windows-x64"},
        {"a missing entry, a letter off", {"pack", "@/app", "-e", "bin/helo.exe", "-o", "@/out/app.exe"}, 1,
         "satchel pack: entry '@/app/bin/helo.exe': No such file or directory; did you mean "
         "'bin/hello.exe'?"},
        {"a missing entry, its directory left out", {"pack", "@/app", "-e", "hello.exe", "-o", "@/out/app.exe"}, 1,
         "satchel pack: entry '@/app/hello.exe': No such file or directory; did you mean "
         "'bin/hello.exe'?"},
        {"a missing entry like nothing in the tree", {"pack", "@/app", "-e", "bin/server.exe", "-o", "@/out/app.exe"},
         1, "satchel pack: entry '@/app/bin/server.exe': No such file or directory"},
        {"a text file as the entry", {"pack", "@/app", "-e", "doc/readme.txt", "-o", "@/out/app", "-t", "linux-x64"}, 1,
         "satchel pack: entry '@/app/doc/readme.txt': neither a program nor a script beginning with #!; linux-x64 "
         "runs only x86-64 ELF executables and scripts beginning with #!"},
        {"the entry excluded", with(win, {"-x", "bin/"}), 1,
         "satchel pack: entry '@/app/bin/hello.exe': --exclude 'bin/' leaves out the program the launcher runs"},
        {"refused into a directory that is not there yet", {"pack", "@/app", "-e", "doc/readme.txt", "-o",
                                                            "@/out/new/deeper/app.exe"},
         1, "satchel pack: entry '@/app/doc/readme.txt': neither a program nor a script beginning with #!; "
            "windows-x64 runs only PE executables (PE32+ for x86-64)"},
        {"failing at the link, into a directory that is not there yet",
         {"pack", "@/app", "-e", "bin/hello.exe", "-o", "@/out/new/app.exe", "--icon", "@/app/doc/readme.txt"}, 1,
         "satchel pack: --icon '@/app/doc/readme.txt': not an .ico file (it does not begin with an icon directory)"},
        {"a tree with two problems", {"pack", "@/app", "-e", "bin/hello", "-o", "@/out/new/app", "-t", "linux-x64"}, 1,
         "satchel pack: '@/app/doc/a:b': the name holds ':', which a record name may not hold",
         [](const std::string& dir) {
             support::write_file(dir + "/app/doc/a:b", "x");
             fs::create_symlink("/etc", dir + "/app/etc");
         },
         3},
        {"list without FILE", {"list"}, 2, "satchel list: FILE is needed: the launcher or attached-data file to read"},
        {"list of a missing file", {"list", "@/missing"}, 1,
         "satchel list: '@/missing': cannot read it: No such file or directory"},
        {"extract without DIR", {"extract", "@/app/bin/hello.exe"}, 2, "satchel extract: DIR is needed: where the files go"},
        {"verify of a file without attached data", {"verify", "@/app/bin/hello"}, 1, "satchel verify: '@/app/bin/hello': "},
    };
    for (const CliCase& c : cases) {
        support::ScratchDir dir("cli");
        app(dir.path);
        if (c.setup) c.setup(dir.path);
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "tmp");
        auto expand = [&](std::string s) {
            for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir.path);
            return s;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a));
        support::RunOptions o;
        o.env["TMPDIR"] = dir / "tmp";
        support::Result r = satchel_cli(args, o);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        std::string expected = expand(c.first);
        if (c.first.back() == ' ')
            EXPECT_EQ(first_line(r.err).rfind(expected, 0), 0u) << c.what << "\n" << r.err;
        else
            EXPECT_EQ(first_line(r.err), expected) << c.what;
        EXPECT_EQ(lines_of(r.err).size(), c.lines) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(entries_of(dir / "tmp"), std::vector<std::string>{}) << c.what;
    }
}

// Every problem of a tree in one run, in the order of the walk, then the count.
TEST(CommandLine, EveryProblemOfATreeIsNamedInOneRun) {
    support::ScratchDir dir("problems");
    // run is plain text and so no valid entry for linux-x64, x:y has a colon, and the byte 0xFE
    // can never occur in UTF-8. c/fine.txt has nothing wrong with it and must get no line. The
    // link and the FIFO made next bring the problems to five.
    write_tree(dir / "app", {{"run", "not a program"}, {"a/x:y", "1"}, {"b/bad\xfe", "2"}, {"c/fine.txt", "3"}});
    fs::create_symlink("/usr", dir / "app/d");
    ::mkfifo((dir / "app/e").c_str(), 0644);
    fs::create_directories(dir / "out");
    // out exists but out/new does not, so a refused run that made the directory for its output
    // would be found by the check of out/ below.
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "run", "-o", dir / "out/new/app", "-t", "linux-x64"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string app = dir / "app";
    // The whole list is compared, so a missing line, an extra line or a changed order all fail.
    // The byte 0xFE is expected as the four characters \xFE, which keeps the message printable.
    std::vector<std::string> expected = {
        "satchel pack: '" + app + "/a/x:y': the name holds ':', which a record name may not hold",
        "satchel pack: '" + app + "/b/bad\\xFE': the name is not valid UTF-8, so it has no UTF-16 form for the launcher",
        "satchel pack: '" + app + "/d': a symbolic link to '/usr', outside the application directory (--exclude 'd' "
        "leaves it out)",
        "satchel pack: '" + app + "/e': not a regular file (a FIFO); only regular files can be packed",
        "satchel pack: entry '" + app + "/run': neither a program nor a script beginning with #!; linux-x64 runs only "
        "x86-64 ELF executables and scripts beginning with #!",
        "satchel pack: 5 problems; nothing was written",
    };
    EXPECT_EQ(lines_of(r.err), expected);
    EXPECT_EQ(entries_of(dir / "out"), std::vector<std::string>{});

    // The same tree with the problems left out packs in one attempt.
    support::write_file(dir / "app/run", linux_script());
    r = satchel_cli({"pack", dir / "app", "-e", "run", "-o", dir / "out/new/app", "-t", "linux-x64", "-x", "a/",
                     "-x", "b/*", "-x", "d", "-x", "e"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The two files are run and c/fine.txt. The summary is looked for on standard error, also
    // after a success.
    EXPECT_NE(r.err.find(": 2 files, "), std::string::npos) << r.err;
    // One for each pattern: a/, the file in b/, d and e.
    EXPECT_NE(r.err.find(", 4 left out by --exclude; "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(dir / "out/new/app")) << "the output's directory is made";
}

// More than 50 problems: the first 50, then how many more.
TEST(CommandLine, ProblemsPastFiftyAreCounted) {
    support::ScratchDir dir("many-problems");
    // The entry is a proper Windows program, so it adds no problem of its own and the total stays
    // at the number of bad names.
    Tree tree = {{"run.exe", hello_program("windows-x64")}};
    // Makes logs/100?.txt to logs/172?.txt. Starting at 100 gives every number three digits, so
    // sorting by name is also sorting by number and the positions checked below can be worked out.
    // A '?' is allowed in a Linux file name but not in a Windows one.
    for (int i = 0; i < 73; ++i) tree["logs/" + std::to_string(100 + i) + "?.txt"] = "x";
    write_tree(dir / "app", tree);
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "run.exe", "-o", dir / "app.exe"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = lines_of(r.err);
    // Fifty problems, the line for the rest and the total make 52. This is an ASSERT because the
    // lines are indexed below, and a shorter list would be read past its end.
    ASSERT_EQ(lines.size(), 52u) << r.err;
    // '/' binds tighter than '+', so the path is joined first and then placed in the message.
    EXPECT_EQ(lines[0], "satchel pack: '" + dir / "app/logs/100?.txt" +
                            "': the name holds a character Windows does not allow in file names");
    // Index 49 is the fiftieth problem, and 100 + 49 = 149.
    EXPECT_NE(lines[49].find("/logs/149?.txt'"), std::string::npos) << lines[49];
    // 73 problems less the 50 shown leaves 23, while the last line still gives the full 73.
    EXPECT_EQ(lines[50], "satchel pack: and 23 more problems");
    EXPECT_EQ(lines[51], "satchel pack: 73 problems; nothing was written");
    EXPECT_FALSE(fs::exists(dir / "app.exe"));
}

// A spec with a drive letter is still packed for linux-x64, with a warning
// that names the directory the launcher will make.
TEST(CommandLine, DriveLetterSpecForLinuxIsWarnedAbout) {
    support::ScratchDir dir("drive-letter");
    write_tree(dir / "app", {{"run", linux_script()}});
    // With --quiet a successful run has no summary on standard error, so the exact comparison
    // below sees the warning alone. It also shows that --quiet does not silence warnings.
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "run", "-o", dir / "launcher", "-t", "linux-x64",
                                     "--spec", "C:\\Apps\\{PRODUCT}", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // In the directory named by the warning the backslashes have become '/', and {PRODUCT} stays
    // unexpanded.
    EXPECT_EQ(r.err, "satchel pack: warning: --spec 'C:\\Apps\\{PRODUCT}' begins with a drive letter, which Linux "
                     "does not have: the linux-x64 launcher makes the directory 'C:/Apps/{PRODUCT}' below the "
                     "directory it is started in\n");
}

TEST(CommandLine, PackHelpShowsEveryDefault) {
    support::Result r = satchel_cli({"pack", "--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* shown :
         {"(default: windows-x64)",
          "(default: {CACHE_DIR}\\{PRODUCT}\\app-{VERSION}; --shipped: {CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2)",
          "(default: none; --shipped: SORVAN)",
          "(default: the output's file name without .exe; --shipped: SORVAN Studio Setup)",
          "(default: the product)", "(default: 1.0.0.0; --shipped: 1.43.2.0)",
          "(default: the version, else 1.0.0.0; --shipped: 1.43.2.0)", "(default: satchel's own)", "(default: 19)",
          "(default: one per core)", "(default: kept;", "(default: both, the progress line only on a terminal)"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
}

// 'satchel help' is 'satchel --help', 'satchel help COMMAND' is 'satchel
// COMMAND --help', and both name the program "satchel", however it was started.
TEST(CommandLine, HelpShowsTheHelpOfSatchelOrOfACommand) {
    const std::vector<std::vector<std::string>> pairs[] = {
        {{"help"}, {"--help"}},           {{"help", "pack"}, {"pack", "--help"}},
        {{"help", "list"}, {"list", "--help"}}, {{"help", "extract"}, {"extract", "--help"}},
        {{"help", "completions"}, {"completions", "--help"}},
    };
    // Only a is searched for the usage line, which is enough because its output has just been
    // compared with that of b.
    for (const auto& p : pairs) {
        support::Result a = satchel_cli(p[0]), b = satchel_cli(p[1]);
        EXPECT_EQ(a.status, 0) << p[0].back();
        EXPECT_EQ(a.out, b.out) << p[0].back();
        // For {"help"} this is "\nUsage: satchel " and for {"help", "pack"} it is "\nUsage:
        // satchel pack ". The leading line feed makes sure the words begin a line, so a path
        // before the program's name would not match.
        std::string usage = "\nUsage: satchel " + (p[0].size() > 1 ? p[0][1] + " " : std::string());
        EXPECT_NE(a.out.find(usage), std::string::npos) << a.out;
    }
}

// The bash script completes commands, their options and the targets, in a
// real bash; the PowerShell one knows every option of every command.
TEST(CommandLine, CompletionScriptsCompleteCommandsOptionsAndValues) {
    support::ScratchDir dir("completions");
    support::Result bash = satchel_cli({"completions", "bash"});
    ASSERT_EQ(bash.status, 0) << bash.err;
    support::write_file(dir / "satchel.bash", bash.out);
    const struct {
        // A space at the end means that a new word has been started but nothing typed in it, so
        // every value that fits there is offered. The text goes unquoted into a bash array, so it
        // must hold no characters special to the shell.
        std::string line;       // the words so far; the last one is completed
        std::string expected;   // COMPREPLY, joined by spaces
    } cases[] = {
        {"satchel pa", "pack"},
        {"satchel ver", "verify"},
        {"satchel --v", "--version"},
        {"satchel pack --ent", "--entry"},
        {"satchel pack --sh", "--shipped"},
        {"satchel pack --target l", "linux-x64"},
        {"satchel pack -t ", "windows-x64 linux-x64"},
        {"satchel list --j", "--json"},
        {"satchel help ex", "extract"},
        {"satchel completions p", "powershell"},
        {"satchel.exe verify --q", "--quiet"},
    };
    for (const auto& c : cases) {
        // Sets by hand the variables bash fills when Tab is pressed, then calls the function
        // directly, so no interactive shell is needed. "satchel pa" gives two words and COMP_CWORD
        // 1. For "satchel pack -t " a '' is added, because bash would drop the trailing space,
        // which gives four words and COMP_CWORD 3.
        std::string script = "source " + dir / "satchel.bash" + "\nCOMP_WORDS=(" + c.line + (c.line.back() == ' ' ? "''" : "") +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_satchel\necho \"${COMPREPLY[*]}\"\n";
        support::Result r = support::run({"/bin/bash", "-c", script});
        EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
        // The order of the candidates counts as well. With no candidate, echo would print only a
        // line feed.
        EXPECT_EQ(r.out, c.expected + "\n") << c.line;
    }

    // This script is not run, as the bash one is: its text is compared with the help of the
    // commands.
    support::Result ps = satchel_cli({"completions", "powershell"});
    ASSERT_EQ(ps.status, 0) << ps.err;
    EXPECT_NE(ps.out.find("Register-ArgumentCompleter -Native -CommandName satchel, satchel.exe"), std::string::npos);
    for (const char* command : {"pack", "list", "verify", "extract"}) {
        support::Result help = satchel_cli({command, "--help"});
        std::smatch m;
        // A copy that the loop below may shorten. The matches in m point into this string, so it
        // has to outlive them.
        std::string text = help.out;
        // Finds the command's own table entry, such as 'pack' = @(. If it is absent, find gives
        // npos and substr throws, which fails the test. The cut at the line feed below keeps
        // options of other commands from counting, so each entry must stay on one line of the
        // script.
        std::string line = ps.out.substr(ps.out.find("'" + std::string(command) + "' = @("));
        line = line.substr(0, line.find('\n'));
        // An option counts only at the start of the text or after a space or comma. So
        // "-x,--exclude" gives both spellings, while the "-x" inside "windows-x64" is passed over.
        // Each round goes on with what follows the last match.
        for (std::regex option(R"((^|[ ,])(--?[A-Za-z][-A-Za-z]*))"); std::regex_search(text, m, option);
             text = m.suffix())
            EXPECT_NE(line.find("'" + m[2].str() + "'"), std::string::npos) << command << " " << m[2] << "\n" << line;
    }
}

// The bash script completes file names whole: a name with a space is one
// candidate, and a name holding a pattern character is neither expanded nor
// the cause of another name's appearing.
TEST(CommandLine, BashCompletionKeepsFileNamesWhole) {
    support::ScratchDir dir("completions-files");
    support::Result bash = satchel_cli({"completions", "bash"});
    ASSERT_EQ(bash.status, 0) << bash.err;
    support::write_file(dir / "satchel.bash", bash.out);
    fs::create_directory(dir / "tree");
    for (const char* name : {"my file.txt", "a*b", "aXb", "a b [c]", "plain"})
        support::write_file(dir / ("tree/" + std::string(name)), "x");
    fs::create_directory(dir / "tree/sub dir");
    const struct {
        std::string line;       // the words so far, as COMP_WORDS holds them; the last one is completed
        std::string expected;   // COMPREPLY, one "[candidate]" a line, sorted
    } cases[] = {
        {"satchel pack my", "[my file.txt]\n"},
        {"satchel pack a\\*", "[a*b]\n"},
        {"satchel pack a", "[a b [c]]\n[a*b]\n[aXb]\n"},
        {"satchel pack a\\ ", "[a b [c]]\n"},
        {"satchel pack --entry su", "[sub dir]\n"},
        {"satchel extract x.exe pl", "[plain]\n"},
    };
    for (const auto& c : cases) {
        std::string script = "source " + dir / "satchel.bash" + "\ncd " + dir / "tree" + "\nCOMP_WORDS=(" + c.line +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_satchel\n"
                             "printf '[%s]\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
        support::Result r = support::run({"/bin/bash", "-c", script});
        EXPECT_EQ(r.status, 0) << c.line << ": " << r.err;
        EXPECT_EQ(r.out, c.expected) << c.line;
    }
}

// The manual page lists every option each command's help lists, no option
// that none has, and every exit status the help gives.
TEST(CommandLine, TheManualPageAgreesWithTheHelp) {
    // Read from the source tree, not from an installed copy. An empty page stops the test here.
    std::string man = support::read_file(support::source_dir() + "/docs/man/satchel.1");
    ASSERT_FALSE(man.empty());
    // Both sets hold a command and an option, such as "pack --level", so an option documented
    // under the wrong command is noticed. Options of the program itself are filed under "satchel".
    std::set<std::string> in_help, in_man;
    std::string statuses;
    // The empty string stands for satchel without a command, which is then run with --help alone.
    for (const char* command : {"", "pack", "list", "verify", "extract", "help", "completions"}) {
        std::vector<std::string> args = {"--help"};
        if (*command) args.insert(args.begin(), command);
        std::string text = satchel_cli(args).out;
        std::smatch m;
        // Starts at "Options:" so that the usage text before it is not searched. A help without
        // that heading makes substr throw.
        for (std::string rest = text.substr(text.find("Options:")); ;) {
            // Takes only a long option that begins its line, after spaces and perhaps a short form
            // such as "-x,". Options mentioned in the middle of a description do not count, and
            // the short forms are not compared.
            std::regex option(R"((?:^|\n) +(?:-[A-Za-z],)?(--[a-z][-a-z]*))");
            if (!std::regex_search(rest, m, option)) break;
            in_help.insert(std::string(*command ? command : "satchel") + " " + m[1].str());
            rest = m.suffix();
        }
        // Collects each piece of text from "Exit status: " up to the next full stop, so a help may
        // have more than one. The numbers in it are picked out at the end of the test.
        for (std::size_t at = text.find("Exit status: "); at != std::string::npos;
             at = text.find("Exit status: ", at + 1))
            statuses += text.substr(at, text.find('.', at) - at) + "\n";
    }
    // The man page: ".SS pack" starts a command's options, ".TP" then
    // ".B \-\-name" each option.
    std::string section = "satchel", previous;
    std::istringstream lines(man);
    for (std::string line; std::getline(lines, line); previous = line) {
        if (line.rfind(".SS ", 0) == 0) section = line.substr(4);
        std::smatch m;
        // Only the line right after .TP is taken, so an option named in running text is not
        // counted. The page writes each hyphen as "\-", so in ".B \-\-no\-checksum" the group
        // catches "no\-checksum".
        if (previous == ".TP" && std::regex_search(line, m, std::regex(R"(^\.B(?:R|I)? (?:\\-[A-Za-z], )?\\-\\-([a-z][-a-z\\]*))"))) {
            // Turns "no\-checksum" into "no-checksum", so that under ".SS pack" the entry becomes
            // "pack --no-checksum", the same form as in in_help.
            std::string name = std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-");
            in_man.insert(section + " --" + name);
        }
    }
    // Checking each direction by itself names every single difference, where comparing the sets as
    // a whole would not say on which side an option is missing.
    for (const std::string& o : in_help) EXPECT_TRUE(in_man.count(o)) << "not in the manual page: " << o;
    for (const std::string& o : in_man) EXPECT_TRUE(in_help.count(o)) << "in the manual page, in no help: " << o;
    std::string exit_section = man.substr(man.find(".SH EXIT STATUS"));
    // Cuts at the next section, so a number set in bold elsewhere in the page does not count. If
    // this is the last section, find gives npos and the rest of the page is kept.
    exit_section = exit_section.substr(0, exit_section.find("\n.SH", 1));
    std::smatch m;
    // Takes each whole number followed by a space. The \b keeps the 64 of "x64" out, as there is
    // no word boundary between the x and the 6. Each number must then stand alone on a line such
    // as ".B 2".
    for (std::string rest = statuses; std::regex_search(rest, m, std::regex(R"(\b([0-9]+) )")); rest = m.suffix())
        EXPECT_NE(exit_section.find(".B " + m[1].str() + "\n"), std::string::npos)
            << "exit status " << m[1] << " is not in the manual page";
}

}  // namespace
