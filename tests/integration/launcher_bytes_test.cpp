// The linux-x64 launcher hands on bytes, not text.  Its arguments, its own
// path, the folders it takes from variables and what it makes of them reach
// the child byte for byte, UTF-8 or not; a '\' in a Linux name is part of
// that name, never a separator; and the fixed values of its configuration
// reach the child as they were written.  The child
// (tests/support/bytes_child.cpp) shows what it got in hex.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string TARGET = "linux-x64";

// Bytes that are not UTF-8, of every kind, and a backslash.
const std::string ODD = "\xff\xfe" "\xc0\xae\xc0\xaf" "\xc0\x80" "\xed\xa0\x80" "\\" "\x80" "\xe2\x82" "\xf5";

std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::string unhex(const std::string& text) {
    std::string s;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) s += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return s;
}

// What the child was given, from its lines.
struct Seen {
    std::vector<std::string> args;
    std::string self;
    std::map<std::string, std::string> env;
};

Seen seen(const std::string& out) {
    Seen s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = unhex(line.substr(eq + 1));
        if (key == "arg") {
            s.args.push_back(value);
        } else if (key == "self") {
            s.self = value;
        } else if (key == "env") {
            std::size_t e = value.find('=');
            s.env[value.substr(0, e)] = value.substr(e + 1);
        }
    }
    return s;
}

std::string env_of(const Seen& s, const std::string& name) {
    auto it = s.env.find(name);
    return it == s.env.end() ? "(unset)" : it->second;
}

// A launcher carrying the bytes child as its one record, "child".
std::string pack_child(const support::ScratchDir& dir, const std::string& name,
                       const std::vector<std::string>& extra) {
    std::string child = support::read_file(support::build_dir() + "/tests/bytes_child");
    EXPECT_FALSE(child.empty()) << "build the bytes_child target";
    std::string attached = dir / (name + ".bin");
    support::write_file(attached, support::attached_data(support::zstd_cli_compress(
                                      support::record_bytes({{u"child", child}}))));
    return support::pack_attached(TARGET, attached, dir / name, extra);
}

// A copy of the launcher at path (its directories made).
void place(const std::string& launcher, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(launcher, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
}

// Arguments, the launcher's own path, and a folder from a variable, all
// holding bytes that are not UTF-8 and a '\'; and fixed values, two holding
// the target directory ({APP}), others beginning with '\', each reaching the
// child as written.
TEST(LauncherBytes, ArgumentsPathsAndFoldersReachTheChildByteForByte) {
    support::ScratchDir dir("launcher-bytes");
    const std::vector<std::string> fixed = {"--arg", "\\fixed\\arg", "--arg", "{APP}/child", "--env",
                                            "SATCHEL_APP={APP}\\x", "--env", "SATCHEL_LEAD=\\lead\\x"};
    // Where the target directory's base comes from: the cache folder of the
    // shipped spec, the temporary folder, the home folder.
    struct Base {
        const char* variable;
        std::vector<std::string> spec;  // extra pack options
        std::string below;              // the target directory below the folder
    } bases[] = {
        {"XDG_CACHE_HOME", {}, "/SORVAN-Studio-Setup/1.43.2"},
        {"TMPDIR", {"--spec", "{TEMP}\\in-temp"}, "/in-temp"},
        {"HOME", {"--spec", "{HOME}\\in-home"}, "/in-home"},
    };
    const std::vector<std::vector<std::string>> rows = {
        {"\xff\xfe"},
        {"\xc0\xae\xc0\xaf", "\xc0\xae\xc0\xae\xc0\xaf" "etc"},
        {"keep\xc0\x80" "cut"},
        {"\xed\xa0\x80", "\xed\xb2\xae", "\xf4\x90\x80\x80", "\xf8\xfc\xff"},
        {"\x80", "a\xbf", "\xe2\x82", "\xf0\x9d\x84", "\xc1\xbf"},
        {"\\", "a\\", "\\\"", "back\\slash and space\\", "\\\\server\\share"},
        {"\xc3\xbc" "n\xc3\xaf", "\xf0\x9d\x84\x9e", "mixed \xc3\xa9\xff\\ \""},
    };
    int n = 0;
    for (const Base& b : bases) {
        SCOPED_TRACE(b.variable);
        std::vector<std::string> options = fixed;
        options.insert(options.end(), b.spec.begin(), b.spec.end());
        std::string packed = pack_child(dir, "packed" + std::to_string(n), options);
        std::string home = dir / ("launcher" + ODD + std::to_string(n++));
        std::string launcher = home + "/launch" + ODD;
        place(packed, launcher);
        launcher = fs::canonical(launcher).string();
        home = fs::path(launcher).parent_path().string();
        std::string folder = dir / ("folder" + ODD);
        fs::create_directories(folder);
        folder = fs::canonical(folder).string();
        const std::string target = folder + b.below;

        support::RunOptions o;
        o.env[b.variable] = folder;
        for (const auto& row : rows) {
            support::Result r = support::run_launcher(TARGET, launcher, row, o);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            Seen s = seen(r.out);
            std::vector<std::string> expected = {launcher, "\\fixed\\arg", target + "/child"};
            expected.insert(expected.end(), row.begin(), row.end());
            ASSERT_EQ(s.args.size(), expected.size()) << r.out;
            for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(hex(s.args[i]), hex(expected[i])) << "arg " << i;
            EXPECT_EQ(hex(s.self), hex(target + "/child"));
            EXPECT_EQ(hex(env_of(s, "ZORBEL_ONEFILE_DIRECTORY")), hex(home));
            EXPECT_EQ(hex(env_of(s, "ZORBEL_ORIGINAL_ARGV0")), hex(launcher));
            EXPECT_EQ(hex(env_of(s, "SATCHEL_APP")), hex(target + "\\x"));  // the '\\' as written
            EXPECT_EQ(hex(env_of(s, "SATCHEL_LEAD")), hex("\\lead\\x"));
        }
        // Argument 0 as the caller wrote it: relative, through a '\' name.
        o.cwd = fs::path(home).parent_path().string();
        o.argv0 = "./" + fs::path(home).filename().string() + "/launch" + ODD;
        support::Result r = support::run_launcher(TARGET, launcher, {ODD}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Seen s = seen(r.out);
        EXPECT_EQ(hex(env_of(s, "ZORBEL_ORIGINAL_ARGV0")), hex(o.argv0));
        ASSERT_EQ(s.args.size(), 4u);
        EXPECT_EQ(hex(s.args[0]), hex(launcher));
        EXPECT_EQ(hex(s.args[3]), hex(ODD));
    }
}

// {PROGRAM_DIR} and the launcher's directory are cut at the last '/' of the
// launcher's path, whatever '\' its names hold.
TEST(LauncherBytes, ProgramDirIsCutAtTheLastSeparator) {
    support::ScratchDir dir("launcher-bytes-dir");
    std::string packed = pack_child(dir, "packed", {"--spec", "{PROGRAM_DIR}\\unpacked"});
    struct Case {
        std::string directory;  // below the scratch directory
        std::string name;       // the launcher's
    } cases[] = {
        {"a\\b", "launcher"},
        {"ends\\", "launcher"},
        {"\\leads", "launcher"},
        {"plain", "run\\me"},
        {"plain2", "\\"},
        {"x\\y\\/z\\", "\\run\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " " + c.name);
        place(packed, dir / c.directory + "/" + c.name);
        std::string home = fs::canonical(dir / c.directory).string();
        std::string launcher = home + "/" + c.name;
        support::Result r = support::run_launcher(TARGET, launcher);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Seen s = seen(r.out);
        EXPECT_EQ(hex(s.self), hex(home + "/unpacked/child"));
        EXPECT_EQ(hex(env_of(s, "ZORBEL_ONEFILE_DIRECTORY")), hex(home));
        ASSERT_FALSE(s.args.empty());
        EXPECT_EQ(hex(s.args[0]), hex(launcher));
    }
    // Nothing was made where a '\' would have been a separator.
    for (const char* wrong : {"a", "ends", "leads", "x"}) EXPECT_FALSE(fs::exists(dir / wrong)) << wrong;
    EXPECT_FALSE(fs::exists(dir / "plain/run"));
}

// Replaces the UTF-16LE form of marker in the file by units (as many).
void patch_units(const std::string& path, const std::u16string& marker, const std::u16string& units) {
    ASSERT_EQ(marker.size(), units.size());
    std::string image = support::read_file(path);
    auto le = [](const std::u16string& s) {
        std::string b;
        for (char16_t c : s) {
            b += char(c & 0xFF);
            b += char(c >> 8);
        }
        return b;
    };
    std::size_t at = image.find(le(marker));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(image.find(le(marker), at + 1), std::string::npos);
    image.replace(at, 2 * units.size(), le(units));
    support::write_file(path, image);
}

// A configuration made by hand may hold lone surrogates, which the packer
// never writes.  U+DC80..U+DCFF and U+DC5C stand for their byte, as they do
// for text the launcher reads; every other one keeps its three-byte form, so
// none of them turns into ASCII ('/', NUL) for the child.
TEST(LauncherBytes, LoneSurrogatesOfAHandMadeConfiguration) {
    support::ScratchDir dir("launcher-bytes-units");
    std::string launcher = pack_child(dir, "packed", {"--env", "SATCHEL_UNITS=QQQQQQQQQ", "--arg", "ZZZZZZZZZ"});
    const std::u16string units = u"\xdcae\xdc5c\xdc2f\xdc00\xd800x\xdcff\xd800\xdc80";
    const std::string bytes = "\xae\\\xed\xb0\xaf\xed\xb0\x80\xed\xa0\x80x\xff\xf0\x90\x82\x80";
    patch_units(launcher, u"QQQQQQQQQ", units);
    patch_units(launcher, u"ZZZZZZZZZ", units);
    support::RunOptions o;
    o.env["XDG_CACHE_HOME"] = dir / "cache";
    support::Result r = support::run_launcher(TARGET, launcher, {}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Seen s = seen(r.out);
    EXPECT_EQ(hex(env_of(s, "SATCHEL_UNITS")), hex(bytes));
    ASSERT_EQ(s.args.size(), 2u);
    EXPECT_EQ(hex(s.args[1]), hex(bytes));
}

}  // namespace
