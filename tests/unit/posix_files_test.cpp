// The posix layer's files and directories over a real directory, reached by
// core paths in the order the launcher asks for them: the levels of one path
// in turn, then paths that share only part of a level with the one before
// (the layer converts each path from where it leaves the last one).
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <iterator>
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

// Entries of a directory other than "." and "..".
int entries(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir)) n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    ::closedir(dir);
    return n;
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

// A tree over twice as deep as the layer holds directories open: its list
// fills up, and is emptied, in the middle of the walk down, and the files
// after it are in levels that it no longer holds.
TEST(PosixFiles, TreesDeeperThanTheHeldDirectoriesLeadToTheirPlaces) {
    const int depth = 600;
    std::string root = scratch_dir();
    std::u16string path = core(root);
    std::string native = root;
    std::vector<std::string> levels;  // native, top first
    for (int i = 0; i < depth; ++i) {
        path += u"\\d";
        native += "/d";
        levels.push_back(native);
        ASSERT_TRUE(platform::CreateDirectoryW(path.c_str())) << "level " << i + 1;
    }
    const int file_levels[] = {depth, 1, depth / 2, depth - 1, 257};
    for (int at : file_levels) {
        std::string name = "f" + std::to_string(at);
        write_file(core(levels[std::size_t(at - 1)] + "/" + name), name);
    }
    for (int at : file_levels) {
        std::string name = "f" + std::to_string(at);
        EXPECT_TRUE(is_file(levels[std::size_t(at - 1)] + "/" + name)) << name;
    }
    // Nothing went anywhere else: each level holds its "d" and at most its file.
    for (int i = 0; i < depth; ++i) {
        bool has_file = std::find(std::begin(file_levels), std::end(file_levels), i + 1) != std::end(file_levels);
        EXPECT_EQ(entries(levels[std::size_t(i)]), (i + 1 < depth) + has_file) << levels[std::size_t(i)];
    }
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
