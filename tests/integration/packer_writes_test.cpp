// The packer's and extract's own writes, where another user may be:
//   - pack writes nothing through a name another user plants beside the
//     output (a second uid, nobody, plants links in a loop at the names a
//     partial output is likely to have, in a sticky directory writable by all
//     and in directories writable by all or by nobody's group without the
//     sticky bit, where fs.protected_symlinks gives no protection);
//   - pack's attached data cannot be swapped: another member of a
//     group-writable TMPDIR swaps every new directory there for a link to
//     attached data of their own, and the launcher still carries the tree;
//   - pack and extract do not follow another user's link above the output in
//     a directory that others may write, and follow the user's and root's;
//     a level swapped for such a link while pack runs is never followed;
//   - extract replaces a hard link at a record's path, never writes through
//     it, also when the record fails its CRC-32; it keeps a file whose CRC-32
//     matches only when the file is the user's or root's and nobody else may
//     write it; an interrupted extract leaves no partial file;
//   - pack fails at once, before any compression, when the output, the
//     launcher image or the icon cannot be used, and says why.
#include "tests/integration/packer_helpers.h"
#include "tests/integration/trust_helpers.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <optional>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace packer_test;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A process of nobody's that, for up to a minute, removes whatever is at each
// of paths and puts there a symbolic link to victim, again and again.
pid_t start_planter(const std::vector<std::string>& paths, const std::string& victim) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
        std::time_t end = std::time(nullptr) + 60;
        while (std::time(nullptr) < end)
            for (const std::string& p : paths) {
                ::unlink(p.c_str());
                ::symlink(victim.c_str(), p.c_str());
            }
        ::_exit(0);
    }
    return pid;
}

std::string windows_packer() { return support::build_dir() + "/bin/satchel.exe"; }

support::Result under_wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SATCHEL_WINE_RUN, windows_packer()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::RunOptions o;
    o.env["SATCHEL_BUILD_DIR"] = support::build_dir();
    return support::run(argv, o);
}

bool owned_link(const std::string& path, uid_t uid) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == uid;
}

TEST(PackWrites, NothingIsWrittenThroughANameAnotherUserPlantsBesideTheOutput) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act as a second user)";
    support::ScratchDir dir("pack-planted");
    std::string victim = dir / "root-only.txt";
    write_tree(dir / "app", {{"run", linux_script()}, {"data.txt", text_like(20000, 3)}});
    std::string attached = dir / "attached.bin";
    support::write_file(attached, support::attached_data(support::zstd_cli_compress(
                                      support::record_bytes({{u"run", linux_script()}}))));
    const mode_t mask = ::umask(022);
    ::umask(mask);

    struct Scene {
        const char* what;
        fs::perms mode;
        gid_t group;
        bool windows_packer;  // satchel.exe under Wine
    } scenes[] = {
        {"sticky and writable by all, as /tmp", fs::perms(01777), 0, false},
        {"writable by all, not sticky", fs::perms(0777), 0, false},
        {"writable by the other user's group, not sticky", fs::perms(0770), NOGROUP, false},
        {"satchel.exe, writable by all, not sticky", fs::perms(0777), 0, true},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        if (scene.windows_packer && !fs::exists(windows_packer())) continue;  // built without it
        support::write_file(victim, "root's own\n");
        fs::permissions(victim, fs::perms(0600));
        std::string shared = dir / ("shared-" + std::to_string(&scene - scenes));
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, scene.group), 0);
        fs::permissions(shared, scene.mode);
        std::string out = shared + "/L";
        std::vector<std::string> planted;
        for (const char* name : {".L.partial", "L.partial", ".L.tmp", "L.tmp", "L~", ".L.swp"})
            planted.push_back(shared + "/" + name);
        pid_t planter = start_planter(planted, victim);
        ASSERT_GT(planter, 0);
        // Seen once is enough: the planter removes each link before it puts
        // the next, so a second look may fall between the two.
        bool seen = false;
        for (int i = 0; i < 2000 && !(seen = owned_link(planted[0], NOBODY)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(seen) << "the second user planted nothing";

        auto path = [&](const std::string& p) { return scene.windows_packer ? support::wine_path(p) : p; };
        for (int i = 0; i < (scene.windows_packer ? 6 : 24); ++i) {
            std::vector<std::string> args =
                i % 2 ? std::vector<std::string>{"pack", path(dir / "app"), "--entry", "run", "--target", "linux-x64",
                                                 "--output", path(out), "--level", "1", "--quiet"}
                      : std::vector<std::string>{"pack", "--attached-data", path(attached), "--target", "linux-x64",
                                                 "--output", path(out)};
            support::Result r = scene.windows_packer ? under_wine(args) : satchel_cli(args);
            EXPECT_EQ(r.status, 0) << "pack " << i << ": " << r.err;
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
        ::kill(planter, SIGKILL);
        int status = 0;
        ::waitpid(planter, &status, 0);

        std::string now = support::read_file(victim);
        EXPECT_TRUE(now == "root's own\n") << "written through a planted link: it holds " << now.size() << " bytes";
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (!scene.windows_packer) {
            EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
        }
        EXPECT_EQ(satchel_cli({"verify", out}).status, 0);
        // Only the launcher and the planted links: no partial file is left.
        for (const std::string& p : planted) fs::remove(p);
        EXPECT_EQ(entries(shared), std::vector<std::string>{"L"});
    }
}

// A process of nobody's, a member of the group that may write `shared`, that
// for up to a minute takes every new directory there (not its own links, not
// what it moved) away by a rename and puts in its place a link to `mine`, a
// directory of its own, where it keeps putting a fresh copy of `forged` as
// attached.bin (so that one written through the link is replaced at once).
pid_t start_swapper(const std::string& shared, const std::string& mine, const std::string& forged) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
        std::time_t end = std::time(nullptr) + 60;
        int moved = 0;
        while (std::time(nullptr) < end) {
            std::string fresh = mine + "/.fresh";
            int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (::write(fd, forged.data(), forged.size()) != ssize_t(forged.size())) ::_exit(4);
                ::close(fd);
                ::rename(fresh.c_str(), (mine + "/attached.bin").c_str());
            }
            DIR* d = ::opendir(shared.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name == "." || name == ".." || name.rfind("gone-", 0) == 0) continue;
                std::string path = shared + "/" + name;
                struct stat st;
                if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                std::string away = shared + "/gone-" + std::to_string(moved++);
                if (::rename(path.c_str(), away.c_str()) == 0) ::symlink(mine.c_str(), path.c_str());
            }
            ::closedir(d);
        }
        ::_exit(0);
    }
    return pid;
}

// pack with TMPDIR a directory that the user's group may write (not sticky),
// while another member swaps each new directory there for a link to a
// directory of theirs that holds attached data of their own: the launcher
// carries the tree, exactly, whatever was swapped (the attached data is made
// in a scratch file that no name leads to, never in TMPDIR).
TEST(PackWrites, ASwappedTemporaryDirectoryCannotChangeWhatTheLauncherCarries) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act as a second user)";
    support::ScratchDir dir("pack-swapped-tmp");
    fs::permissions(dir.path, fs::perms(0755));
    const Tree tree = {{"run", linux_script()}, {"data.txt", text_like(std::size_t(3) << 20, 11)}};
    write_tree(dir / "app", tree);
    const std::string shared = dir / "shared", mine = dir / "mine";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, NOGROUP), 0);
    fs::permissions(shared, fs::perms(0770));
    fs::create_directories(mine);
    ASSERT_EQ(::chown(mine.c_str(), NOBODY, NOGROUP), 0);
    const std::string forged = support::attached_data(
        support::zstd_cli_compress(support::record_bytes({{u"run", "#!/bin/sh\necho forged\n"}})));
    pid_t swapper = start_swapper(shared, mine, forged);
    ASSERT_GT(swapper, 0);
    bool ready = false;  // the swapper has put its first copy in place
    for (int i = 0; i < 2000 && !(ready = fs::exists(mine + "/attached.bin")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ready) << "the second user did nothing";

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("pack " + std::to_string(i));
        std::string out = dir / ("out/L" + std::to_string(i));
        support::RunOptions o;
        o.env["TMPDIR"] = shared;
        support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run", "--target", "linux-x64", "--output",
                                         out, "--level", "19", "--quiet"},
                                        o);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string dest = dir / ("extracted" + std::to_string(i));
        support::Result x = satchel_cli({"extract", "--quiet", out, dest});
        EXPECT_EQ(x.status, 0) << x.err;
        expect_same_tree(tree, read_tree(dest), "what the launcher carries");
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    EXPECT_EQ(entries(shared), std::vector<std::string>{}) << "pack made something in TMPDIR";
}

// pack and extract walk the path of their output level by level: another
// user's symbolic link in a directory that others may write (as "dist" made
// by another member of a shared, group-writable directory, leading to the
// user's own bin/) is refused, named with its owner, and nothing is written
// or made where it leads; the user's own links and root's are followed, and
// so is a link in a directory that only its owner may write.
TEST(PackWrites, AnotherUsersLinkAboveTheOutputIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act as a second user)";
    uid_t unnamed = 4242;  // a uid without a name
    while (::getpwuid(unnamed)) ++unnamed;
    support::ScratchDir dir("pack-link-above");
    fs::permissions(dir.path, fs::perms(0755));
    std::string attached = dir / "attached.bin";
    support::write_file(attached, support::attached_data(support::zstd_cli_compress(
                                      support::record_bytes({{u"run", linux_script()}}))));
    fs::permissions(attached, fs::perms(0644));
    const std::string unnamed_text = "uid " + std::to_string(unnamed);
    struct Case {
        const char* what;
        uid_t user;        // who runs pack and extract
        uid_t link_owner;
        uid_t shared_owner;
        gid_t shared_group;
        fs::perms shared_mode;
        std::string owner_shown;  // "" when the link is followed
    } cases[] = {
        {"another member's link in a group-writable directory", 0, NOBODY, 0, NOGROUP, fs::perms(0770),
         "nobody (uid 65534)"},
        {"a link of a uid without a name in a directory writable by all", NOBODY, unnamed, 0, 0, fs::perms(0777),
         unnamed_text},
        {"another user's link in a sticky directory writable by all", 0, NOBODY, 0, 0, fs::perms(01777),
         "nobody (uid 65534)"},
        {"the user's own link in a directory writable by all", NOBODY, NOBODY, 0, 0, fs::perms(0777), ""},
        {"root's link in a directory writable by all", NOBODY, 0, 0, 0, fs::perms(0777), ""},
        {"another user's link in that user's own directory", 0, NOBODY, NOBODY, NOGROUP, fs::perms(0755), ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = dir / ("shared-" + std::to_string(n)), bin = dir / ("bin-" + std::to_string(n));
        ++n;
        fs::create_directories(shared);
        fs::create_directories(bin);
        ASSERT_EQ(::chown(bin.c_str(), c.user, c.user == 0 ? 0 : NOGROUP), 0);
        support::write_file(bin + "/tool2", "the user's own tool\n");
        ASSERT_EQ(::chown((bin + "/tool2").c_str(), c.user, gid_t(-1)), 0);
        fs::create_directory_symlink(bin, shared + "/dist");
        ASSERT_EQ(::lchown((shared + "/dist").c_str(), c.link_owner, gid_t(-1)), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.shared_owner, c.shared_group), 0);
        fs::permissions(shared, c.shared_mode);
        auto as_user = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {support::satchel_bin()};
            if (c.user != 0)
                argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(c.user), "--regid=65534", "--clear-groups",
                        support::satchel_bin()};
            argv.insert(argv.end(), args.begin(), args.end());
            return support::run(argv);
        };
        const std::string link = shared + "/dist";
        const std::string refusal = "'" + link + "' is a symbolic link owned by " + c.owner_shown +
                                    " in a directory that others may write, so it is not followed (only the user's "
                                    "own links and root's are followed there)";
        struct Run {
            std::vector<std::string> args;
            std::string refused;  // the whole of standard error when refused
            std::string made;     // what appears in bin/ when followed
        } runs[] = {
            {{"pack", "--attached-data", attached, "--target", "linux-x64", "--output", link + "/tool2"},
             "satchel pack: cannot write '" + link + "/tool2': " + refusal + "\n", "tool2"},
            {{"pack", "--attached-data", attached, "--target", "linux-x64", "--output", link + "/sub/tool3"},
             "satchel pack: cannot write '" + link + "/sub/tool3': " + refusal + "\n", "sub"},
            {{"extract", "--quiet", attached, link + "/x"},
             "satchel extract: '" + attached + "': cannot write into '" + link + "/x': " + refusal + "\n", "x"},
            {{"extract", "--quiet", attached, link},
             "satchel extract: '" + attached + "': cannot write into '" + link + "': " + refusal + "\n", "run"},
        };
        std::vector<std::string> expected = {"tool2"};
        for (const Run& run : runs) {
            SCOPED_TRACE(run.args[0] + " " + run.args.back());
            support::Result r = as_user(run.args);
            if (c.owner_shown.empty()) {
                EXPECT_EQ(r.status, 0) << r.err;
                expected.push_back(run.made);
                std::sort(expected.begin(), expected.end());
                expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, run.refused);
            }
            EXPECT_EQ(entries(bin), expected);
        }
        if (c.owner_shown.empty()) {
            EXPECT_EQ(satchel_cli({"verify", bin + "/tool2"}).status, 0) << "the output was not written through the link";
        } else {
            EXPECT_EQ(support::read_file(bin + "/tool2"), "the user's own tool\n");
        }
        EXPECT_EQ(entries(shared), std::vector<std::string>{"dist"});
    }
}

// The user's own directory in a directory that others may write: another
// user renames it away and puts their link to the user's bin/ in its place,
// then puts it back, again and again, while pack writes into it.  Each pack
// either writes into the user's directory (held from the moment it was
// looked at) or meets the link and refuses it; nothing lands in bin/.
TEST(PackWrites, ALevelSwappedForALinkDuringThePackIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act as a second user)";
    support::ScratchDir dir("pack-level-swapped");
    fs::permissions(dir.path, fs::perms(0755));
    std::string attached = dir / "attached.bin";
    support::write_file(attached, support::attached_data(support::zstd_cli_compress(
                                      support::record_bytes({{u"run", linux_script()}}))));
    const std::string shared = dir / "shared", out = shared + "/out", away = shared + "/out-away";
    const std::string bin = dir / "bin";
    fs::create_directories(out);
    fs::create_directories(bin);
    fs::permissions(shared, fs::perms(0777));
    pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
        // Each state held for a moment, so that a pack meets either.
        for (std::time_t end = std::time(nullptr) + 60; std::time(nullptr) < end;) {
            if (::rename(out.c_str(), away.c_str()) != 0) continue;
            ::symlink(bin.c_str(), out.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ::unlink(out.c_str());
            ::rename(away.c_str(), out.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::_exit(0);
    }
    const std::string refused = "satchel pack: cannot write '" + out + "/L': '" + out +
                                "' is a symbolic link owned by nobody (uid 65534) in a directory that others may "
                                "write, so it is not followed (only the user's own links and root's are followed "
                                "there)\n";
    int written = 0;
    for (int i = 0; i < 40; ++i) {
        support::Result r =
            satchel_cli({"pack", "--attached-data", attached, "--target", "linux-x64", "--output", out + "/L"});
        if (r.status == 0) {
            ++written;
        } else {
            // Met as a link, or not met at all (renamed away at that moment).
            EXPECT_TRUE(r.err == refused || r.err.find("No such file or directory") != std::string::npos) << r.err;
        }
        EXPECT_EQ(entries(bin), std::vector<std::string>{}) << "pack " << i << " wrote through the link";
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_GT(written, 0) << "no pack got through";
}

// A launcher of two records, the second (a.txt) with the bytes given and the
// CRC-32 given (or its own).
std::string attached_with(const support::ScratchDir& dir, const std::string& name, const std::string& contents,
                          std::optional<std::uint32_t> crc = std::nullopt) {
    std::string path = dir / name;
    support::write_file(path, support::attached_data(support::zstd_cli_compress(
                                  support::record_bytes({{u"run", linux_script()}, {u"a.txt", contents, crc}}))));
    return path;
}

TEST(ExtractWrites, AHardLinkAtARecordsPathIsReplacedNotWrittenThrough) {
    support::ScratchDir dir("extract-hardlink");
    const std::string contents = "the record's bytes\n";
    struct Case {
        const char* what;
        std::optional<std::uint32_t> crc;
        int status;
    } cases[] = {
        {"a record that matches its crc", std::nullopt, 0},
        {"a record that fails its crc", record_crc(contents) ^ 1, 1},
    };
    for (bool windows : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (windows ? ", satchel.exe" : ""));
        if (windows && !fs::exists(windows_packer())) continue;  // built without it
        std::string data = attached_with(dir, "data.bin", contents, c.crc);
        std::string outside = dir / "outside.txt", dest = dir / "dest";
        fs::remove_all(dest);
        fs::create_directories(dest);
        support::write_file(outside, "outside the directory, its own bytes\n");
        fs::create_hard_link(outside, dest + "/a.txt");

        support::Result r = windows ? under_wine({"extract", support::wine_path(data), support::wine_path(dest)})
                                    : satchel_cli({"extract", data, dest});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(support::read_file(outside), "outside the directory, its own bytes\n");
        if (c.status == 0) {
            EXPECT_EQ(support::read_file(dest + "/a.txt"), contents);
            EXPECT_EQ(fs::hard_link_count(outside), 1u);
        } else {
            EXPECT_NE(r.err.find("record 2 'a.txt'"), std::string::npos) << r.err;
            EXPECT_EQ(fs::hard_link_count(outside), 2u) << "the link at the record's path was removed";
        }
        EXPECT_EQ(entries(dest), (std::vector<std::string>{"a.txt", "run"}));
    }
}

// A file at a record's path with the record's size and CRC-32 (forged: its
// contents are another's) is kept as already up to date only when it is the
// user's or root's and nobody else may write it; a group's write counts as
// the user's own in the user's private group.  Any other is replaced by a new
// file of the user's, never written through (a hard link to it keeps the
// forged bytes).  extract runs as a user with a private group of its own.
TEST(ExtractWrites, AFileAnotherUserOwnsOrMayWriteIsReplacedWhateverItsCrc) {
    support::ScratchDir dir("extract-trust");
    fs::permissions(dir.path, fs::perms(0755));
    trust_test::OtherUser user(dir / "nohome", {"-U"});
    NEED_ROOT_AND_USER(user);
    trust_test::OtherUser other(dir / "nohome");
    NEED_ROOT_AND_USER(other);
    const std::string contents = "the record's own bytes, as packed\n";
    const std::string forged =
        trust_test::forge_crc(std::string(contents.size() - 4, 'F'), support::crc32_of(contents));
    ASSERT_EQ(forged.size(), contents.size());
    ASSERT_EQ(support::crc32_of(forged), support::crc32_of(contents));
    std::string data = attached_with(dir, "data.bin", contents);
    fs::permissions(data, fs::perms(0644));
    const std::string dest = dir / "dest", file = dest + "/a.txt", kept = dest + "/kept";
    const std::string other_uid = std::to_string(other.uid);
    struct Scene {
        const char* what;
        uid_t owner;
        gid_t group;
        fs::perms mode;
        std::string acl;  // setfacl -m, or none
        bool kept;
    } scenes[] = {
        {"the user's own, writable by nobody else", user.uid, user.gid, fs::perms(0644), "", true},
        {"root's, writable by nobody else", 0, 0, fs::perms(0644), "", true},
        {"the user's, writable by the user's private group", user.uid, user.gid, fs::perms(0664), "", true},
        {"another user's", other.uid, other.gid, fs::perms(0644), "", false},
        {"the user's, writable by others", user.uid, user.gid, fs::perms(0666), "", false},
        {"the user's, writable by a group with other members", user.uid, other.gid, fs::perms(0664), "", false},
        {"the user's, with an ACL that lets another user write", user.uid, user.gid, fs::perms(0644),
         "u:" + other_uid + ":rw", false},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        fs::remove_all(dest);
        fs::create_directories(dest);
        ASSERT_EQ(::chown(dest.c_str(), user.uid, user.gid), 0);
        support::write_file(file, forged);
        ASSERT_EQ(::chown(file.c_str(), scene.owner, scene.group), 0);
        fs::permissions(file, scene.mode);
        if (!scene.acl.empty()) {
            support::Result acl = support::run({"/usr/bin/setfacl", "-m", scene.acl, file});
            ASSERT_EQ(acl.status, 0) << acl.err;
        }
        fs::create_hard_link(file, kept);
        struct stat before, after;
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        support::Result r = support::run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                          "--regid=" + std::to_string(user.gid), "--clear-groups",
                                          support::satchel_bin(), "extract", data, dest});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(scene.kept ? "(1 written, 1 already up to date)" : "(2 written, 0 already up to date)"),
                  std::string::npos)
            << r.out;
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(support::read_file(kept), forged) << "written through";
        if (scene.kept) {
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(support::read_file(file), forged);
            continue;
        }
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(support::read_file(file), contents);
        EXPECT_EQ(after.st_uid, user.uid);
    }
}

// The extract is stopped (SIGSTOP) once the large record's file has begun,
// given the signal, and let go: it ends by its own cleanup, and leaves the
// complete first file and nothing of the large one.
// Stops pid and returns once it is stopped.
void stop(pid_t pid) {
    ::kill(pid, SIGSTOP);
    for (int i = 0; i < 5000; ++i) {
        std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 4, ") T ") == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ExtractWrites, AnInterruptedExtractRemovesItsPartialFile) {
    support::ScratchDir dir("extract-interrupt");
    write_tree(dir / "app", {{"run", linux_script()}});
    {
        std::ofstream big(dir / "app/big.bin");
    }
    fs::resize_file(dir / "app/big.bin", std::uintmax_t(512) << 20);  // a hole: zeros that take no disk
    std::string launcher = dir / "launcher";
    support::Result packed = satchel_cli({"pack", dir / "app", "--entry", "run", "--target", "linux-x64", "--output",
                                          launcher, "--level", "1", "--quiet"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::remove_all(dir / "app");

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        bool landed = false;
        for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
            std::string dest = dir / "dest";
            fs::remove_all(dest);
            fs::create_directories(dest);
            pid_t pid = ::fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl(support::satchel_bin().c_str(), "satchel", "extract", launcher.c_str(), dest.c_str(),
                        "--quiet", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(pid, 0);
            // Stopped as soon as anything besides "run" has bytes in it.
            bool begun = false;
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 !begun && std::chrono::steady_clock::now() < until;) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(dest, ec))
                    if (e.path().filename() != "run" && fs::file_size(e.path(), ec) > 0 && !ec) begun = true;
                if (begun) stop(pid);
                if (int status = 0; !begun && ::waitpid(pid, &status, WNOHANG) == pid) break;
            }
            if (!begun) continue;  // it ended before it could be caught: try again
            std::vector<std::string> during = entries(dest);
            bool unfinished = true;
            for (const std::string& e : during)
                if (e == "big.bin" && fs::file_size(dest + "/big.bin") == (std::uintmax_t(512) << 20)) unfinished = false;
            if (!unfinished) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                continue;
            }
            landed = true;
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal, not by its own cleanup";
            EXPECT_NE(WEXITSTATUS(status), 0);
            EXPECT_EQ(entries(dest), std::vector<std::string>{"run"}) << "while it was stopped: " << during.size()
                                                                       << " entries";
        }
        EXPECT_TRUE(landed) << "no extract was caught while it wrote the large file";
    }
}

TEST(PackWrites, WhatCannotBeUsedIsFoundBeforeAnyCompression) {
    support::ScratchDir dir("pack-fail-fast");
    fs::permissions(dir.path, fs::perms(0755));
    write_tree(dir / "app", {{"run", linux_script()},
                             {"hello.exe", hello_program("windows-x64")},
                             {"data.txt", text_like(20000, 5)}});
    support::write_file(dir / "bad.ico", "not an icon at all");
    fs::create_directories(dir / "root-only");  // 0755 and root's: nobody cannot write here
    if (::geteuid() != 0) fs::permissions(dir / "root-only", fs::perms(0555));  // nor its owner, who runs the test
    fs::create_directories(dir / "empty-lib");
    // A packer copied without its lib/.
    fs::create_directories(dir / "alone/bin");
    fs::copy_file(support::satchel_bin(), dir / "alone/bin/satchel");
    fs::create_directories(dir / "out");

    const std::vector<std::string> linux_app = {"pack", dir / "app", "--entry", "run", "--target", "linux-x64"};
    const std::vector<std::string> windows_app = {"pack", dir / "app", "--entry", "hello.exe", "--target",
                                                  "windows-x64"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;  // after the program
        std::string program;            // "" for the packer of the build
        bool as_nobody;
        std::map<std::string, std::string> env;
        std::string message;            // the whole of standard error
    };
    const std::string out = dir / "out/L";
    std::vector<Case> cases = {
        {"an output directory the user cannot write", with(linux_app, {"--output", dir / "root-only/L"}), "", true,
         {}, "satchel pack: cannot create '" + (dir / "root-only/L") + "': Permission denied\n"},
        {"a launcher image that is missing", with(linux_app, {"--output", out}), "", false,
         {{"SATCHEL_LIB_DIR", dir / "empty-lib"}},
         "satchel pack: the linux-x64 launcher image '" + (dir / "empty-lib/linux-x64/launcher") +
             "' cannot be read: No such file or directory (it is looked for in SATCHEL_LIB_DIR, which must hold "
             "linux-x64/)\n"},
        {"a packer without its lib/", with(linux_app, {"--output", out}), dir / "alone/bin/satchel", false, {},
         "satchel pack: the linux-x64 launcher image '" + (dir / "alone/lib/satchel/linux-x64/launcher") +
             "' cannot be read: No such file or directory (the packer looks for it in lib/satchel/ beside the "
             "directory that holds the packer; set SATCHEL_LIB_DIR to a directory that holds linux-x64/ to use "
             "another)\n"},
        {"an icon that is no icon", with(windows_app, {"--output", out, "--icon", dir / "bad.ico"}), "", false, {},
         "satchel pack: --icon '" + (dir / "bad.ico") + "': "},
        {"an icon that is missing", with(windows_app, {"--output", out, "--icon", dir / "none.ico"}), "", false, {},
         "satchel pack: --icon '" + (dir / "none.ico") + "': cannot read it: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string program = c.program.empty() ? support::satchel_bin() : c.program;
        std::vector<std::string> argv = {program};
        if (c.as_nobody && ::geteuid() == 0)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        support::RunOptions o;
        o.env = c.env;
        o.env["PATH"] = support::toolless_path();
        if (!c.env.count("SATCHEL_LIB_DIR")) o.unset_env.push_back("SATCHEL_LIB_DIR");
        support::Result r = support::run(argv, o);
        EXPECT_EQ(r.status, 1) << r.err;
        if (c.message.back() == '\n')
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
        EXPECT_EQ(entries(dir / "root-only"), std::vector<std::string>{});
    }
}

}  // namespace
