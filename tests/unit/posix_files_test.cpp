// The posix layer's files and directories over a real directory, reached by
// core paths in the order the launcher asks for them: the levels of one path
// in turn, then paths that share only part of a level with the one before
// (the layer converts each path from where it leaves the last one).
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// In a directory of its own: the posix layer makes nothing in a directory
// that others may write to, such as /tmp itself.
std::string scratch_dir() {
    char dir[] = "/tmp/satchel-files-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    return dir;
}

std::u16string core(const std::string& native) { return posix::from_native_path(native.c_str()); }

void write_file(const std::u16string& path, const std::string& contents) {
    platform::Handle h = platform::CreateFileW(path.c_str(), platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, 0);
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE) << "open of " << posix::to_native_path(path.c_str());
    std::uint32_t written = 0;
    ASSERT_TRUE(platform::WriteFile(h, contents.data(), std::uint32_t(contents.size()), &written));
    ASSERT_TRUE(platform::CloseHandle(h));
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST(PosixFiles, EachPathLeadsToItsOwnPlaceWhateverTheOneBeforeIt) {
    // Directory levels below the scratch directory, made top-down as the
    // core makes them, then a file; each case follows the one before it in
    // the same process.
    struct Case {
        std::vector<std::string> levels;  // in the core's form, below the scratch directory
        std::string file;                 // the same
        std::string expected;             // where the file must be, native, below the scratch directory
    };
    const Case cases[] = {
        {{"abx", "abx\\c"}, "abx\\c\\f1", "abx/c/f1"},
        {{"ab", "ab\\c"}, "ab\\c\\f2", "ab/c/f2"},
        {{}, "abx\\c\\f3", "abx/c/f3"},             // "ab" shared with the last path, but not as a level
        {{"ab\\cd"}, "ab\\cd\\f4", "ab/cd/f4"},
        {{"a", "a\\b", "a\\b\\c", "a\\b\\c\\d"}, "a\\b\\c\\d\\f5", "a/b/c/d/f5"},
        {{"a\\b\\c"}, "a\\b\\f6", "a/b/f6"},   // back up the same path
        {{"a\\.\\b\\\\e"}, "a\\b\\.\\e\\f7", "a/b/e/f7"},  // "." and empty levels
        {{"\xC3\xA9", "\xC3\xA9\\x"}, "\xC3\xA9\\x\\f8", "\xC3\xA9/x/f8"},
        {{"\xC3\xA9" "a", "\xC3\xA9" "a\\x"}, "\xC3\xA9" "a\\x\\f9", "\xC3\xA9" "a/x/f9"},
        {{}, "ab\\f10", "ab/f10"},
    };
    std::string root = scratch_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (const std::string& level : c.levels) {
            std::u16string path = core(root + "\\" + level);
            if (!platform::CreateDirectoryW(path.c_str())) {
                EXPECT_EQ(platform::GetLastError(), platform::ERROR_ALREADY_EXISTS) << level;
            }
        }
        write_file(core(root + "\\" + c.file), c.expected);
        EXPECT_TRUE(is_file(root + "/" + c.expected));
    }
    // Nothing else was made: each level exists as a directory, and no file
    // went anywhere but where it was meant to.
    for (const char* dir : {"ab", "ab/c", "ab/cd", "abx", "abx/c", "a", "a/b", "a/b/c", "a/b/c/d", "a/b/e",
                            "\xC3\xA9", "\xC3\xA9/x", "\xC3\xA9" "a", "\xC3\xA9" "a/x"})
        EXPECT_TRUE(is_dir(root + "/" + dir)) << dir;
    EXPECT_FALSE(is_dir(root + "/abx/cd"));
    EXPECT_FALSE(is_file(root + "/ab/c/f3"));
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
