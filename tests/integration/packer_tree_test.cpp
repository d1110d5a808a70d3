// What goes into a launcher from a tree: --exclude patterns, links to
// directories, and whether the entry is a program of the target.
#include "tests/integration/packer_helpers.h"

#include <fcntl.h>

using namespace packer_test;

namespace {

std::vector<std::string> names_of(const Listing& l) {
    std::vector<std::string> v;
    for (const Listed& r : l.records) v.push_back(r.name);
    return v;
}

// A small tree with what real trees hold: caches, tests, nested levels, a
// name that looks like a pattern.
Tree fixture() {
    return {{"run", linux_script()},
            {"lib/a.py", "a"},
            {"lib/a.pyc", "c"},
            {"lib/__pycache__/a.cpython-311.pyc", "c"},
            {"lib/sub/b.py", "b"},
            {"lib/sub/__pycache__/b.cpython-311.pyc", "c"},
            {"lib/sub/deep/c.pyc", "c"},
            {"tests/t.py", "t"},
            {"lib/tests", "a file named tests"},
            {"doc/x.txt", "x"},
            {"doc/x.md", "x"},
            {"doc/more/y.txt", "y"},
            {"star*name", "s"}};
}

TEST(Exclude, PatternsOverTheRelativePath) {
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> left_out;  // relative paths, '/' between levels
    };
    std::vector<Case> cases = {
        {{}, {}},
        {{"*.pyc"}, {}},  // '*' stays within the top level: no .pyc lies there
        {{"lib/*.pyc"}, {"lib/a.pyc"}},
        {{"**/*.pyc"},
         {"lib/a.pyc", "lib/__pycache__/a.cpython-311.pyc", "lib/sub/__pycache__/b.cpython-311.pyc",
          "lib/sub/deep/c.pyc"}},
        {{"**/__pycache__/"}, {"lib/__pycache__/a.cpython-311.pyc", "lib/sub/__pycache__/b.cpython-311.pyc"}},
        {{"tests/"}, {"tests/t.py"}},                    // the directory, not lib/tests
        {{"**/tests/"}, {"tests/t.py"}},                 // a trailing '/' wants a directory: lib/tests is a file
        {{"**/tests"}, {"tests/t.py", "lib/tests"}},
        {{"doc/*.txt"}, {"doc/x.txt"}},
        {{"doc/**.txt"}, {"doc/x.txt", "doc/more/y.txt"}},
        {{"doc/**"}, {"doc/x.txt", "doc/x.md", "doc/more/y.txt"}},
        {{"lib/sub/**/*.pyc"}, {"lib/sub/__pycache__/b.cpython-311.pyc", "lib/sub/deep/c.pyc"}},
        {{"doc/x.???"}, {"doc/x.txt"}},
        {{"doc/x.?"}, {}},
        {{"doc/x.??"}, {"doc/x.md"}},
        {{"./doc/"}, {"doc/x.txt", "doc/x.md", "doc/more/y.txt"}},
        {{"star*"}, {"star*name"}},
        {{"lib/a.py", "tests/", "doc/"},
         {"lib/a.py", "tests/t.py", "doc/x.txt", "doc/x.md", "doc/more/y.txt"}},
        // '\' separates levels as '/' does, as a Windows user writes them.
        {{"lib\\sub\\**\\*.pyc"}, {"lib/sub/__pycache__/b.cpython-311.pyc", "lib/sub/deep/c.pyc"}},
        {{"doc\\*.txt"}, {"doc/x.txt"}},
        {{".\\doc\\"}, {"doc/x.txt", "doc/x.md", "doc/more/y.txt"}},
        {{"**\\__pycache__\\"}, {"lib/__pycache__/a.cpython-311.pyc", "lib/sub/__pycache__/b.cpython-311.pyc"}},
    };
    support::ScratchDir dir("exclude");
    Tree tree = fixture();
    write_tree(dir / "app", tree);
    for (const Case& c : cases) {
        std::vector<std::string> args = {"pack", dir / "app", "-e", "run", "-o", dir / "launcher", "-t", "linux-x64",
                                         "-l", "1", "-q"};
        std::string shown;
        for (const std::string& p : c.patterns) {
            args.insert(args.end(), {"--exclude", p});
            shown += " " + p;
        }
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << shown << "\n" << r.err;
        Tree kept = tree;
        for (const std::string& rel : c.left_out) kept.erase(rel);
        r = satchel_cli({"list", dir / "launcher"});
        EXPECT_EQ(parse_listing(r.out).records, expected_records(kept, "run")) << "--exclude" << shown;
    }
}

// A pattern that left nothing out is named, one line each, as the pack goes
// ahead; one that leaves out only what another pattern does too is not.
TEST(Exclude, APatternThatMatchedNothingIsWarnedAbout) {
    support::ScratchDir dir("exclude-unmatched");
    write_tree(dir / "app", fixture());
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "run", "-o", dir / "launcher", "-t", "linux-x64",
                                     "-l", "1", "-q", "-x", "**/*.pyc", "-x", "lib/*.pyc", "-x", "lib/*.d.ts", "-x",
                                     "docs/", "-x", "doc\\more\\"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "satchel pack: warning: --exclude 'lib/*.d.ts' matched nothing below APP_DIR\n"
                     "satchel pack: warning: --exclude 'docs/' matched nothing below APP_DIR\n");
}

// An output inside APP_DIR is refused, since the next pack would carry the
// launcher, unless an --exclude leaves it out: then every pack leaves it out
// (the pattern counts as used before the output is there).
TEST(Exclude, AnOutputInsideAppDirIsAcceptedWhenAnExcludeLeavesItOut) {
    support::ScratchDir dir("exclude-output");
    write_tree(dir / "app", {{"run", linux_script()}, {"lib/a.txt", "a"}});
    const std::vector<std::string> pack = {"pack", dir / "app", "-e", "run", "-t", "linux-x64", "-l", "1", "-q", "-o"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = pack;
        args.insert(args.end(), more.begin(), more.end());
        return satchel_cli(args);
    };
    support::Result r = with({dir / "app/dist/app"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lies inside the application directory"), std::string::npos) << r.err;
    for (const char* pattern : {"dist/", "dist\\app", "**/app"})
        for (int round = 0; round < 2; ++round) {
            r = with({dir / "app/dist/app", "-x", pattern});
            ASSERT_EQ(r.status, 0) << pattern << ": " << r.err;
            EXPECT_EQ(r.err, "") << pattern;
            r = satchel_cli({"list", dir / "app/dist/app"});
            EXPECT_EQ(names_of(parse_listing(r.out)), (std::vector<std::string>{"run", "lib\\a.txt"})) << pattern;
        }
}

// An excluded file is never read and never refused: a FIFO (which a read
// would block on), a file nobody may read, a link outside, a bad name.
TEST(Exclude, WhatIsLeftOutIsNeitherReadNorRefused) {
    support::ScratchDir dir("exclude-unread");
    write_tree(dir / "app", {{"run", linux_script()}, {"keep.txt", "k"}, {"secret/key", "k"}, {"bad\xff/x", "x"}});
    ::mkfifo((dir / "app/pipe").c_str(), 0644);
    ::chmod((dir / "app/secret/key").c_str(), 0);
    ::chmod((dir / "app/secret").c_str(), 0);
    fs::create_symlink("/etc", dir / "app/etc");
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "run", "-o", dir / "launcher", "-t", "linux-x64",
                                     "-x", "pipe", "-x", "secret/", "-x", "etc", "-x", "bad*/"});
    ::chmod((dir / "app/secret").c_str(), 0755);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(": 2 files, "), std::string::npos) << r.err;
    r = satchel_cli({"list", dir / "launcher"});
    EXPECT_EQ(names_of(parse_listing(r.out)), (std::vector<std::string>{"run", "keep.txt"}));
}

// A link to a directory inside APP_DIR is packed as that directory, under the
// link's name; links that would make the tree endless are refused.
TEST(Links, DirectoryLinksInsideArePackedAsTheDirectory) {
    support::ScratchDir dir("dir-links");
    write_tree(dir / "app", {{"bin/run", linux_script()}, {"share/data/a.txt", "a"}, {"share/data/sub/b.txt", "b"}});
    fs::create_symlink("../share/data", dir / "app/bin/data");      // relative
    fs::create_symlink(dir / "app/share", dir / "app/share-abs");   // absolute, still inside
    fs::create_symlink("data/sub", dir / "app/share/sub-link");     // a link inside a linked directory
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "bin/run", "-o", dir / "launcher", "-t", "linux-x64",
                                     "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = satchel_cli({"list", dir / "launcher"});
    EXPECT_EQ(names_of(parse_listing(r.out)),
              (std::vector<std::string>{"bin\\run", "bin\\data\\a.txt", "bin\\data\\sub\\b.txt", "share\\data\\a.txt",
                                        "share\\data\\sub\\b.txt", "share\\sub-link\\b.txt",
                                        "share-abs\\data\\a.txt", "share-abs\\data\\sub\\b.txt",
                                        "share-abs\\sub-link\\b.txt"}));

    // Two directories whose links lead into each other: each chain ends in a
    // refusal where it comes back to a directory it is inside.
    fs::create_symlink(dir / "app/share", dir / "app/share/data/sub/back");
    r = satchel_cli({"pack", dir / "app", "-e", "bin/run", "-o", dir / "loop", "-t", "linux-x64", "-q"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("satchel pack: '" + dir.path + "/app/share/data/sub/back': a symbolic link to '" + dir.path +
                         "/app/share', a directory that holds the link itself, so the tree would never end\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "loop"));
}

// The entry must be a program of the target: the sample programs as built,
// a script, and variants of them made by changing one header field.
TEST(Entry, MustBeAProgramOfTheTarget) {
    const std::string pe = hello_program("windows-x64"), elf = hello_program("linux-x64");
    auto patched = [](std::string bytes, std::size_t at, std::uint16_t value) {
        bytes[at] = char(value & 0xFF);
        bytes[at + 1] = char(value >> 8);
        return bytes;
    };
    auto pe_header = [&](const std::string& b) {
        return std::size_t(static_cast<unsigned char>(b[0x3C])) | std::size_t(static_cast<unsigned char>(b[0x3D])) << 8;
    };
    std::size_t coff = pe_header(pe) + 4;
    // Where the last section's raw data ends (read back with the section
    // table's own fields, as an independent reader would).
    auto pe_sections_end = [&](const std::string& b) {
        auto u = [&](std::size_t at, int n) {
            std::size_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + std::size_t(i)]);
            return v;
        };
        std::size_t table = coff + 20 + u(coff + 16, 2), end = 0;
        for (std::size_t i = 0; i < u(coff + 2, 2); ++i)
            end = std::max(end, u(table + 40 * i + 20, 4) + u(table + 40 * i + 16, 4));
        return end;
    };
    struct Case {
        const char* what;
        std::string contents;
        const char* target;
        std::string message;  // "" when accepted
    };
    std::vector<Case> cases = {
        {"PE32+ x86-64 for windows-x64", pe, "windows-x64", ""},
        {"ELF x86-64 for linux-x64", elf, "linux-x64", ""},
        {"a #! script for linux-x64", "#!/usr/bin/env python3\nprint(1)\n", "linux-x64", ""},
        {"ELF for windows-x64", elf, "windows-x64",
         "an ELF executable for Linux; windows-x64 runs only PE executables (PE32+ for x86-64); for Linux, add "
         "--target linux-x64"},
        {"a script for windows-x64", "#!/bin/sh\n", "windows-x64",
         "a script beginning with #!; windows-x64 runs only PE executables (PE32+ for x86-64)"},
        {"PE for linux-x64", pe, "linux-x64",
         "a PE executable for Windows; linux-x64 runs only x86-64 ELF executables and scripts beginning with #!; "
         "for Windows, pack with --target windows-x64"},
        {"ELF for AArch64", patched(elf, 18, 183), "linux-x64",
         "an ELF executable for AArch64; linux-x64 runs only x86-64 ELF executables and scripts beginning with #!"},
        {"an ELF object file", patched(elf, 16, 1), "linux-x64",
         "an ELF file that is not an executable (an object file or a core dump); linux-x64 runs only"},
        {"PE for ARM64", patched(pe, coff, 0xAA64), "windows-x64",
         "a PE executable for ARM64; windows-x64 runs only PE executables (PE32+ for x86-64)"},
        {"a DLL", patched(pe, coff + 18, 0x2022), "windows-x64",
         "a Windows DLL, not a program; windows-x64 runs only PE executables"},
        {"MZ without PE", "MZ" + std::string(100, '\0'), "windows-x64",
         "a DOS program, not a PE executable; windows-x64 runs only"},
        // Cut short, as by a download that stopped: the system would not
        // start it.  The first 1,024 bytes hold all the headers.
        {"a PE cut after its headers", pe.substr(0, 1024), "windows-x64",
         "a PE executable for Windows that is cut short: its headers and sections reach byte "},
        {"a PE cut inside its section table", pe.substr(0, coff + 20 + 240 + 20), "windows-x64",
         "a PE executable for Windows that is cut short: its headers and sections reach byte "},
        {"a PE one byte short", pe.substr(0, pe_sections_end(pe) - 1), "windows-x64",
         "a PE executable for Windows that is cut short: its headers and sections reach byte " +
             std::to_string(pe_sections_end(pe)) + ", and the file has only " +
             std::to_string(pe_sections_end(pe) - 1) + " bytes"},
        {"a PE that ends where its last section does", pe.substr(0, pe_sections_end(pe)), "windows-x64", ""},
        {"an ELF cut after its headers", elf.substr(0, 1024), "linux-x64",
         "an ELF executable for Linux that is cut short: its program headers and segments reach byte "},
        {"an ELF cut inside its program headers", elf.substr(0, 64 + 56 + 10), "linux-x64",
         "an ELF executable for Linux that is cut short: its program headers and segments reach byte "},
        {"empty", "", "linux-x64", "an empty file; linux-x64 runs only"},
        {"text", "hello\n", "windows-x64", "neither a program nor a script beginning with #!; windows-x64 runs only"},
    };
    for (const Case& c : cases) {
        support::ScratchDir dir("entry");
        write_tree(dir / "app", {{"prog", c.contents}, {"other.txt", "x"}});
        support::Result r = satchel_cli({"pack", dir / "app", "-e", "prog", "-o", dir / "launcher", "-t", c.target,
                                         "-l", "1", "-q"});
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
            EXPECT_TRUE(fs::exists(dir / "launcher")) << c.what;
        } else {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_EQ(r.err.rfind("satchel pack: entry '" + dir.path + "/app/prog': " + c.message, 0), 0u)
                << c.what << "\n" << r.err;
            EXPECT_FALSE(fs::exists(dir / "launcher")) << c.what;
        }
    }
}

}  // namespace
