// The posix layer's text: the system's bytes as the core's UTF-16 and back.
// Whatever bytes the launcher is given (arguments, variables, its own path,
// the current directory, the folders it reads from variables) come back as
// the same bytes; a '\' of a Linux name is never a separator; and text of
// the core's own (fixed values) comes out as written.  This test links
// platform/posix directly, not the fake.
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += d[b >> 4];
        s += d[b & 15];
        s += ' ';
    }
    return s;
}

std::string hex(const std::u16string& units) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (char16_t u : units) {
        for (int shift = 12; shift >= 0; shift -= 4) s += d[(u >> shift) & 15];
        s += ' ';
    }
    return s;
}

// Byte strings the system may hand over, and the units each is for the core.
struct Bytes {
    const char* what;
    std::string bytes;
    std::u16string units;
};
const Bytes byte_cases[] = {
    {"ASCII", "plain text", u"plain text"},
    {"UTF-8 of every length", "\x7f\xc2\x80\xc3\xa9\xe2\x82\xac\xef\xbf\xbf\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf",
     u"\u007f\u0080\u00e9\u20ac\uffff\U0001d11e\U0010ffff"},
    {"not UTF-8 at all", "\xff\xfe", u"\xdcff\xdcfe"},
    {"overlong './'", "\xc0\xae\xc0\xaf", u"\xdcc0\xdcae\xdcc0\xdcaf"},
    {"overlong '../etc'", "\xc0\xae\xc0\xae\xc0\xaf" "etc", u"\xdcc0\xdcae\xdcc0\xdcae\xdcc0\xdcaf" "etc"},
    {"encoded NUL", "keep\xc0\x80" "cut", u"keep\xdcc0\xdc80" "cut"},
    {"three- and four-byte overlong forms", "\xe0\x80\xaf\xf0\x80\x80\xaf", u"\xdce0\xdc80\xdcaf\xdcf0\xdc80\xdc80\xdcaf"},
    {"C1 lead", "\xc1\xbf", u"\xdcc1\xdcbf"},
    {"encoded surrogates", "\xed\xa0\x80\xed\xbf\xbf", u"\xdced\xdca0\xdc80\xdced\xdcbf\xdcbf"},
    // The three-byte form of an escape is no escape: it stays three bytes.
    {"an escape's own three-byte form", "\xed\xb2\xae", u"\xdced\xdcb2\xdcae"},
    {"stray continuation bytes", "a\x80\xbf" "b", u"a\xdc80\xdcbf" "b"},
    {"cut-off sequences", "\xe2\x82" "x\xf0\x9d\x84", u"\xdce2\xdc82" "x\xdcf0\xdc9d\xdc84"},
    {"a lead byte before a character", "\xc3\xc3\xa9", u"\xdcc3\u00e9"},
    {"a character before a stray byte", "\xc3\xa9\xa9", u"\u00e9\xdca9"},
    {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80\xdcf5\xdc80\xdc80\xdc80"},
    {"F8 to FF", "\xf8\xfc\xfe", u"\xdcf8\xdcfc\xdcfe"},
    {"a backslash", "a\\b\\", u"a\xdc5c" "b\xdc5c"},
};

TEST(PosixText, BytesComeBackAsTheyWere) {
    for (const Bytes& c : byte_cases) {
        std::u16string units = posix::from_utf8(c.bytes.c_str());
        EXPECT_EQ(hex(units), hex(c.units)) << c.what;
        EXPECT_EQ(hex(posix::to_utf8(units.c_str())), hex(c.bytes)) << c.what;
        // The same bytes as a path: '/' between levels.
        std::string path = "/" + c.bytes + "/x/" + c.bytes;
        std::u16string core = posix::from_native_path(path.c_str());
        EXPECT_EQ(hex(core), hex(u"\\" + c.units + u"\\x\\" + c.units)) << c.what;
        EXPECT_EQ(hex(posix::to_native_path(core.c_str())), hex(path)) << c.what;
    }
}

// Text of the core's own, as a fixed value or a directory spec holds it.
TEST(PosixText, TheCoresTextComesOutAsWritten) {
    struct Case {
        const char* what;
        std::u16string units;
        std::string text;  // to_utf8
        std::string path;  // to_native_path
    } cases[] = {
        {"separators", u"\\opt\\app", "\\opt\\app", "/opt/app"},
        {"a '/' of its own", u"a/b", "a/b", "a/b"},
        {"an escaped backslash", u"\\a\xdc5c" "b", "\\a\\b", "/a\\b"},
        {"escaped bytes", u"\xdc80\xdcae\xdcff", "\x80\xae\xff", "\x80\xae\xff"},
        // Lone surrogates that stand for no byte keep their three-byte form:
        // none of them becomes ASCII (no '/', no NUL).
        {"U+DC2F", u"\xdc2f", "\xed\xb0\xaf", "\xed\xb0\xaf"},
        {"U+DC00", u"\xdc00", "\xed\xb0\x80", "\xed\xb0\x80"},
        {"U+DC7F", u"\xdc7f", "\xed\xb1\xbf", "\xed\xb1\xbf"},
        {"U+DD00", u"\xdd00", "\xed\xb4\x80", "\xed\xb4\x80"},
        {"a lone high surrogate", u"\xd800" "a\xdbff", "\xed\xa0\x80" "a\xed\xaf\xbf", "\xed\xa0\x80" "a\xed\xaf\xbf"},
        // A pair is a character, whatever its low half.
        {"a pair with an escape's unit", u"\xd800\xdc80", "\xf0\x90\x82\x80", "\xf0\x90\x82\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(posix::to_utf8(c.units.c_str())), hex(c.text)) << c.what;
        EXPECT_EQ(hex(posix::to_native_path(c.units.c_str())), hex(c.path)) << c.what;
        char buffer[64];
        std::size_t n = posix::encode_utf8(c.units.data(), c.units.size(), buffer);
        EXPECT_EQ(hex(std::string(buffer, n)), hex(c.text)) << c.what;
    }
}

std::string getenv_bytes(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "(unset)";
}

TEST(PosixText, VariablesKeepTheirBytes) {
    const std::string odd = "\xff\\\xc0\xae\xc0\xaf" "x\xed\xa0\x80";
    ASSERT_EQ(::setenv("SATCHEL_TEXT_ODD", odd.c_str(), 1), 0);
    char16 value[64];
    std::uint32_t n = platform::GetEnvironmentVariableW(u"SATCHEL_TEXT_ODD", value, 64);
    ASSERT_EQ(n, odd.size());
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"SATCHEL_TEXT_AGAIN", value));
    EXPECT_EQ(hex(getenv_bytes("SATCHEL_TEXT_AGAIN")), hex(odd));

    // A value of the core's own is set as written, a leading '\' too; only
    // the launcher's directory is a path, set with '/'.
    struct Case {
        const char16* name;
        std::u16string value;
        std::string set;
    } cases[] = {
        {u"SATCHEL_TEXT_FIXED", u"\\\\server\\share", "\\\\server\\share"},
        {u"SATCHEL_TEXT_FIXED", u"\\", "\\"},
        {u"ZORBEL_ORIGINAL_ARGV0", u"\\launcher", "\\launcher"},
        {u"ZORBEL_ONEFILE_DIRECTORY", u"\\opt\\a\xdc5c" "b\xdcff", "/opt/a\\b\xff"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::SetEnvironmentVariableW(c.name, c.value.c_str()));
        std::string name = posix::to_utf8(c.name);
        EXPECT_EQ(hex(getenv_bytes(name.c_str())), hex(c.set)) << name;
        platform::SetEnvironmentVariableW(c.name, nullptr);
    }
    ::unsetenv("SATCHEL_TEXT_ODD");
    ::unsetenv("SATCHEL_TEXT_AGAIN");
}

// A directory of its own whose name holds every kind of byte above.
struct OddDirectory {
    std::string base, path;
    OddDirectory() {
        char t[] = "/tmp/satchel-text-XXXXXX";
        base = ::mkdtemp(t);
        path = base + "/d\xff\\\xc0\xae" "e\xed\xa0\x80";
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    ~OddDirectory() { std::system(("rm -rf '" + base + "'").c_str()); }
};

// The folders the layer reads from the system, back to bytes at once and as
// the core hands them on: a path below them.
TEST(PosixText, FoldersFromTheSystemKeepTheirBytes) {
    OddDirectory odd;
    char16 buffer[PATH_MAX];

    ASSERT_EQ(::setenv("TMPDIR", odd.path.c_str(), 1), 0);
    std::uint32_t n = platform::GetTempPathW(PATH_MAX, buffer);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(buffer[n - 1], u'\\');
    EXPECT_EQ(hex(posix::to_native_path(buffer)), hex(odd.path + "/"));
    ::unsetenv("TMPDIR");

    ASSERT_EQ(::setenv("XDG_CACHE_HOME", odd.path.c_str(), 1), 0);
    ASSERT_EQ(platform::SHGetFolderPathW(platform::CSIDL_LOCAL_APPDATA, buffer), 0);
    EXPECT_EQ(hex(posix::to_native_path(buffer)), hex(odd.path));
    ::unsetenv("XDG_CACHE_HOME");

    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(odd.path.c_str()), 0);
    n = platform::GetFullPathNameW(u"x\\y", PATH_MAX, buffer);
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(hex(posix::to_native_path(buffer)), hex(odd.path + "/x/y"));

    // The core's own path below the folder reaches the file system with the
    // folder's bytes and a '\' of a name kept: a directory and a file in it.
    std::u16string dir = posix::from_native_path(odd.path.c_str()) + u"\\in\xdc5c" "side\xdcfe";
    ASSERT_TRUE(platform::CreateDirectoryW(dir.c_str()));
    struct stat st;
    EXPECT_EQ(::stat((odd.path + "/in\\side\xfe").c_str(), &st), 0);
    std::u16string file = dir + u"\\f\xdc5c\xdcc0\xdcae";
    platform::Handle h = platform::CreateFileW(file.c_str(), platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, 0);
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(platform::CloseHandle(h));
    EXPECT_EQ(::stat((odd.path + "/in\\side\xfe/f\\\xc0\xae").c_str(), &st), 0);
}

// The launcher's own arguments, as the core reads them: the command line it
// splits by the Windows rules, and the C runtime's vector.
TEST(PosixText, ArgumentsKeepTheirBytes) {
    static std::vector<std::string> args = {"/odd\\dir\xff/launcher", "\xff\xfe", "\xc0\xae\xc0\xaf",
                                            "keep\xc0\x80" "cut", "a \\\"b\\", "\\", "\xed\xa0\x80\x80"};
    static std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix::set_main_arguments(int(args.size()), argv.data());

    int count = 0;
    char16** split = platform::CommandLineToArgvW(platform::GetCommandLineW(), &count);
    ASSERT_EQ(count, int(args.size()));
    char16** crt = platform::c_runtime_wargv();
    for (std::size_t i = 0; i < args.size(); ++i) {
        EXPECT_EQ(hex(posix::to_utf8(split[i])), hex(args[i])) << i;
        EXPECT_EQ(hex(posix::to_utf8(crt[i])), hex(args[i])) << i;
    }
}

}  // namespace
