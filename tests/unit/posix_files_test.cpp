// The posix layer's files and directories over a real directory, reached by
// core paths in the order the launcher asks for them: the levels of one path
// in turn, then paths that share only part of a level with the one before
// (the layer converts each path from where it leaves the last one).  And the
// account files it reads itself: a user's home directory and private group.
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "tests/unit/unnamed_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <fcntl.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
    // A '\' of a Linux name is no separator for the core, so
    // the cases' levels are joined with '/' before they are converted.
    auto below_root = [&](std::string rel) {
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return core(root + "/" + rel);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (const std::string& level : c.levels) {
            std::u16string path = below_root(level);
            if (!platform::CreateDirectoryW(path.c_str())) {
                EXPECT_EQ(platform::GetLastError(), platform::ERROR_ALREADY_EXISTS) << level;
            }
        }
        write_file(below_root(c.file), c.expected);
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

using unnamed_files::refuse_unnamed_files;

std::string read_native(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return "missing";
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
    return out;
}

// This process's /proc hidden under an empty file system, as in a root
// without /proc: in a mount namespace of its own.
bool hide_proc() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && ::access("/proc/self", F_OK) != 0;
}

// Where files cannot be made unnamed, or not named later for want of /proc,
// they are written in place, but only through the user's own file: one that
// another user owns or may write, a link or a FIFO is removed and the file
// made anew (a hard link elsewhere keeps the old contents, a link's target
// is not written to).  Every file written, in place or new, gets the fixed
// mode: a program's, or a data file's for the launcher's own files
// (FILE_ATTRIBUTE_NORMAL).  Without /proc the layer's own path is the one /proc gave.
TEST(PosixFiles, WithoutUnnamedFilesOrProcOnlyTheUsersOwnFileIsWrittenInPlace) {
    enum Kind { None, File, Link, Fifo };
    struct Case {
        const char* name;
        Kind kind;       // what is there before
        int mode;        // of the file there before
        bool others;     // owned by another user
        bool in_place;   // written through (its hard link sees the new contents)
        bool own = false;  // a file of the launcher's own, no program
    };
    const Case cases[] = {
        {"none", None, 0, false, false},
        {"own", File, 0644, false, true},
        {"own-writable-by-others", File, 0666, false, false},
        {"own-writable-by-a-shared-group", File, 0664, false, false},
        {"another-users", File, 0644, true, false},
        {"link-to-a-file-elsewhere", Link, 0644, false, false},
        {"fifo", Fifo, 0644, false, false},
        {"launchers-none", None, 0, false, false, true},
        {"launchers-own-executable", File, 0755, false, true, true},
    };
    struct Reason {
        const char* name;
        bool (*make)();
    };
    const Reason reasons[] = {{"no unnamed files", refuse_unnamed_files}, {"no /proc", hide_proc}};
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to chown to another user, to hide /proc)";
    char own[PATH_MAX + 1];
    ssize_t own_length = ::readlink("/proc/self/exe", own, PATH_MAX);
    ASSERT_GT(own_length, 0);
    own[own_length] = 0;
    for (const Reason& reason : reasons) {
        SCOPED_TRACE(reason.name);
        std::string root = scratch_dir();
        for (const Case& c : cases) {
            std::string path = root + "/" + c.name;
            // A file: at the name, or, for a link, where the link leads.
            std::string file = c.kind == Link ? path + ".target" : path;
            if (c.kind == File || c.kind == Link) {
                FILE* f = std::fopen(file.c_str(), "wb");
                ASSERT_TRUE(f);
                std::fputs("before", f);
                std::fclose(f);
                ASSERT_EQ(::chmod(file.c_str(), mode_t(c.mode)), 0);
                // The group case: a group of nobody's, not the user's private one.
                bool shared_group = std::string(c.name).find("group") != std::string::npos;
                ASSERT_EQ(::chown(file.c_str(), c.others ? 65534 : uid_t(-1), shared_group ? 65534 : gid_t(-1)), 0);
                ASSERT_EQ(::link(file.c_str(), (path + ".kept").c_str()), 0);
            }
            if (c.kind == Link) {
                ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
            }
            if (c.kind == Fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            }
        }
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!reason.make()) ::_exit(3);
            bool unnamed = reason.make == hide_proc;  // unnamed files are there, but cannot be named
            int probe = ::open(root.c_str(), O_TMPFILE | O_WRONLY, 0600);
            if (unnamed ? probe < 0 : (probe >= 0 || errno != EOPNOTSUPP)) ::_exit(4);
            for (const Case& c : cases) {
                platform::Handle h = platform::CreateFileW(core(root + "/" + c.name).c_str(), platform::GENERIC_WRITE,
                                                           0, platform::CREATE_ALWAYS,
                                                           c.own ? platform::FILE_ATTRIBUTE_NORMAL : 0);
                std::uint32_t written = 0;
                if (h == platform::INVALID_HANDLE_VALUE || !platform::WriteFile(h, "after", 5, &written) ||
                    !platform::CloseHandle(h))
                    ::_exit(5);
            }
            char16 path[PATH_MAX + 1];
            std::uint32_t n = platform::GetModuleFileNameW(path, PATH_MAX + 1);
            if (n == 0 || n > PATH_MAX || std::u16string(path) != core(own)) ::_exit(6);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        mode_t mask = ::umask(0);
        ::umask(mask);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string path = root + "/" + c.name;
            EXPECT_EQ(read_native(path), "after");
            struct stat st;
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, (c.own ? 0666 : 0777) & ~mask & ~mode_t(022));
            EXPECT_EQ(st.st_uid, ::geteuid());
            if (c.kind == File || c.kind == Link) {
                EXPECT_EQ(read_native(path + ".kept"), c.in_place ? "after" : "before");
            }
        }
        EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
    }
}

// A file in a directory the layer made is there only if another process put
// it there since: it is taken as missing without a look, so the launcher
// writes it, and that file is replaced whole, never written through (its
// hard link keeps what it held).  In a directory found made, a look finds it.
TEST(PosixFiles, AFileAnotherProcessPutsInADirectoryMadeHereIsReplacedWhole) {
    std::string root = scratch_dir();
    std::string made = root + "/made";
    ASSERT_TRUE(platform::CreateDirectoryW(core(made).c_str()));
    for (const std::string& dir : {made, root}) {
        SCOPED_TRACE(dir);
        std::string path = dir + "/app";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("theirs", f);
        std::fclose(f);
        ASSERT_EQ(::link(path.c_str(), (path + ".kept").c_str()), 0);
        platform::Handle look =
            platform::CreateFileW(core(path).c_str(), platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
        EXPECT_EQ(look == platform::INVALID_HANDLE_VALUE, dir == made);
        if (look != platform::INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(platform::CloseHandle(look));
        }
        write_file(core(path), "ours");
        EXPECT_EQ(read_native(path), "ours");
        EXPECT_EQ(read_native(path + ".kept"), "theirs");
    }
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

// What this process made in a directory it made is there to be found: a
// later record of the same name is checked against that file, not taken as
// missing (a record that matches a missing file would then leave the earlier
// one's contents), also when it was made through a path with a ".." level;
// a directory made there is not a free name for a file, nor is a name too
// long for the file system.
TEST(PosixFiles, WhatThisProcessMadeInADirectoryMadeHereIsLookedAt) {
    std::string root = scratch_dir();
    std::string made = root + "/made";
    ASSERT_TRUE(platform::CreateDirectoryW(core(made).c_str()));
    ASSERT_TRUE(platform::CreateDirectoryW(core(made + "/sub").c_str()));
    // Neither a directory made there nor a name too long for the file system
    // is free: the file is refused when it is opened, as anywhere else, not
    // once it is to be given its name.
    ASSERT_TRUE(platform::CreateDirectoryW(core(made + "/lib").c_str()));
    struct Refused {
        std::string leaf;
        std::uint32_t error;
    };
    for (const Refused& r : {Refused{"lib", platform::ERROR_ACCESS_DENIED},
                             Refused{std::string(256, 'x'), platform::ERROR_FILENAME_EXCED_RANGE}}) {
        SCOPED_TRACE(r.leaf.substr(0, 8));
        platform::Handle h = platform::CreateFileW(core(made + "/" + r.leaf).c_str(), platform::GENERIC_WRITE, 0,
                                                   platform::CREATE_ALWAYS, 0);
        EXPECT_EQ(h, platform::INVALID_HANDLE_VALUE);
        if (h != platform::INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(platform::CloseHandle(h));
        } else {
            EXPECT_EQ(platform::GetLastError(), r.error);
        }
    }
    struct stat st;
    ASSERT_EQ(::lstat((made + "/lib").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A file written there, then one written through a ".." level.
    write_file(core(made + "/app"), "first");
    write_file(core(made + "/sub/../other"), "second");
    for (const char* name : {"/app", "/other"}) {
        SCOPED_TRACE(name);
        platform::Handle look =
            platform::CreateFileW(core(made + name).c_str(), platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
        ASSERT_NE(look, platform::INVALID_HANDLE_VALUE);
        std::uint64_t size = 0;
        EXPECT_TRUE(platform::GetFileSizeEx(look, &size));
        EXPECT_EQ(size, std::strlen(name) == 4 ? 5u : 6u);
        EXPECT_TRUE(platform::CloseHandle(look));
    }
    posix::forget_directories_below(root);  // and with them the ".." path's mark
    EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0);
}

// Which group, if any, is the private group of uid 1000 ("ann"), for
// /etc/passwd and /etc/group texts that differ in one thing each.
TEST(PosixAccounts, APrivateGroupIsTheUsersPrimaryNamedAsTheUserWithNoOtherMember) {
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                               "ann:x:1000:1000:Ann:/home/ann:/bin/sh\n"
                               "bob:x:1001:1001::/home/bob:/bin/sh\n";
    const std::string group = "root:x:0:\nann:x:1000:\nbob:x:1001:\nusers:x:100:ann,bob\n";
    struct Case {
        const char* what;
        std::string passwd, group;
        long expected;  // the group, or -1 for none
    };
    const Case cases[] = {
        {"its own group", passwd, group, 1000},
        {"itself in the member list", passwd, "ann:x:1000:ann\nusers:x:100:\n", 1000},
        {"no final newline, comments and empty lines", "# local\n\n" + passwd.substr(0, passwd.size() - 1),
         "\n" + group.substr(0, group.size() - 1), 1000},
        {"another member", passwd, "ann:x:1000:bob\n", -1},
        {"another member after itself", passwd, "ann:x:1000:ann,bob\n", -1},
        {"another account's primary group", passwd + "carl:x:1002:1000::/:/bin/sh\n", group, -1},
        {"named otherwise", passwd, "staff:x:1000:\n", -1},
        {"a second entry of the group, named otherwise", passwd, group + "team:x:1000:\n", -1},
        {"a shared primary group", "ann:x:1000:100::/home/ann:/bin/sh\n", group, -1},
        {"no entry of the group", passwd, "root:x:0:\nbob:x:1001:\n", -1},
        {"no entry of the user", "root:x:0:0:root:/root:/bin/bash\n", group, -1},
        {"accounts kept elsewhere too (passwd)", passwd + "+::::::\n", group, -1},
        {"accounts kept elsewhere too (group)", passwd, group + "+:::\n", -1},
        {"a line that is not an entry", passwd + "dave:x:1003\n", group, -1},
        {"the user's entry first counts", "ann:x:1000:100::/:/bin/sh\n" + passwd, group, -1},
        {"an id that is not a number", "ann:x:1000:1e3::/home/ann:/bin/sh\n", "ann:x:1000:\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t gid = 7;
        bool found = posix::private_group_in(c.passwd, c.group, 1000, &gid);
        EXPECT_EQ(found ? long(gid) : -1L, c.expected);
    }
}

TEST(PosixAccounts, TheHomeDirectoryIsTheFirstEntrysWhenAbsolute) {
    struct Case {
        const char* what;
        std::string passwd;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"the user's", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n", "/home/ann"},
        {"the first of two", "ann:x:1000:1000::/first:/bin/sh\nalias:x:1000:1000::/second:/bin/sh\n", "/first"},
        {"after lines that are not entries", "+ann::::::\nbroken\nann:x:1000:1000::/home/ann:", "/home/ann"},
        {"relative", "ann:x:1000:1000::home/ann:/bin/sh\n", nullptr},
        {"empty", "ann:x:1000:1000:::/bin/sh\n", nullptr},
        {"no entry", "bob:x:1001:1001::/home/bob:/bin/sh\n", nullptr},
        {"uid as a prefix only", "ann:x:10000:1000::/home/ann:/bin/sh\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string home;
        bool found = posix::home_in_passwd(c.passwd, 1000, &home);
        EXPECT_EQ(found, c.expected != nullptr);
        if (found && c.expected) {
            EXPECT_EQ(home, c.expected);
        }
    }
}

TEST(PosixAccounts, TheNameIsTheFirstEntrysOfTheId) {
    struct Case {
        const char* what;
        std::string passwd;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"the user's", "root:x:0:0::/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n", "ann"},
        {"the first of two", "ann:x:1000:1000::/:/bin/sh\nalias:x:1000:1000::/:/bin/sh\n", "ann"},
        {"after lines that are not entries", "+bob::::::\nbroken\nann:x:1000:1000::/home/ann:", "ann"},
        {"bytes as they are", "\xc3\xa9ric:x:1000:1000::/:/bin/sh\n", "\xc3\xa9ric"},
        {"empty", ":x:1000:1000::/:/bin/sh\n", nullptr},
        {"no entry", "bob:x:1001:1001::/home/bob:/bin/sh\n", nullptr},
        {"uid as a prefix only", "ann:x:10000:1000::/home/ann:/bin/sh\n", nullptr},
        {"too few fields", "ann:x:1000:1000\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        bool found = posix::name_in_passwd(c.passwd, 1000, &name);
        EXPECT_EQ(found, c.expected != nullptr);
        if (found && c.expected) {
            EXPECT_EQ(name, c.expected);
        }
    }
}

}  // namespace
