// What the launcher finds on disk and may not trust, and how it ends (Linux
// unless said otherwise).
//   - Levels of the target directory that another user made or can change
//     (a second uid, made with useradd; the tests run as root): a program
//     planted there with its CRC-32 forged to the record's, and a link in
//     place of another record's file, are neither run nor written through.
//     The run ends as when the directory cannot be made.  Levels that only
//     the user or root control, a sticky /tmp-like level above them, and a
//     root-owned link among them, are fine.
//   - Files at a record's path that another user owns or may write (its
//     mode, a group with other members, an ACL): a mismatch whatever their
//     CRC-32, replaced by a new file, the old one neither run nor written.
//   - Files and directories the launcher writes are writable by nobody
//     else, whatever the umask (000) or a default ACL of the cache says.
//   - The user's private group may write the user's levels and files (a
//     umask of 002 made ~/.cache 775); a group with another member, or that
//     another account has as its primary group, or an ACL that lets another
//     user write, may not.
//   - Things that are not regular files at a record's path (a FIFO): no
//     hang, and the file takes their place.
//   - A file of 4 GiB and more that matches is left alone (a sparse file,
//     and a file size limit that a rewrite would meet at once).
//   - A child killed by a signal: the launcher ends by the same signal.
//   - No HOME and no XDG_CACHE_HOME: the home directory of the user's
//     passwd entry.
//   - Windows: a path in a message is shown whole whatever its characters
//     (here Cyrillic), and an abort shows no box of the C runtime's.
#include "tests/integration/drills_support.h"
#include "tests/integration/trust_helpers.h"

#include <array>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

using namespace drills;

const std::string LINUX = "linux-x64";

using trust_test::forge_crc;
using trust_test::OtherUser;

std::string mode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char text[32];
    std::snprintf(text, sizeof text, "%o uid %u", unsigned(st.st_mode), unsigned(st.st_uid));
    return text;
}

class Trust : public ::testing::Test {
protected:
    std::vector<Record> files = {{u"a.bin", noise(100000, 41)}, {u"lib\\b.txt", "b\n"}};
    std::vector<Record> records = payload(LINUX, files);
    std::string attached = support::attached_data(frame(support::record_bytes(records)));
};

// Each scene prepares the levels below a sticky, world-writable "shared"
// directory (as /tmp) and plants the program and the link in the target
// directory.  The launcher's cache is shared/cache.
TEST_F(Trust, LevelsAnotherUserControlsAreNeitherRunNorWrittenThrough) {
    support::ScratchDir dir("trust");
    fs::permissions(dir.path, fs::perms(0755));
    OtherUser other(dir / "nohome");
    NEED_ROOT_AND_USER(other);
    const std::string shared = dir / "shared";
    const std::string cache = shared + "/cache";
    const std::string target = cache + "/SORVAN-Studio-Setup/1.43.2";
    auto chown_levels = [&](const std::string& from, uid_t uid) {
        for (std::string p = target; p.size() >= from.size(); p = fs::path(p).parent_path().string())
            EXPECT_EQ(::lchown(p.c_str(), uid, gid_t(-1)), 0) << p;
    };
    struct Scene {
        const char* what;
        std::function<void()> prepare;
    };
    const Scene scenes[] = {
        {"every level made by another user", [&] { chown_levels(cache, other.uid); }},
        {"only the target directory another user's", [&] { chown_levels(target, other.uid); }},
        {"a level of root's writable by others, not sticky", [&] { fs::permissions(cache, fs::perms(0777)); }},
        {"a level of root's writable by its group, which has other members",
         [&] {
             std::string level = cache + "/SORVAN-Studio-Setup";
             EXPECT_EQ(::chown(level.c_str(), uid_t(-1), other.gid), 0);
             fs::permissions(level, fs::perms(0775));
         }},
        {"the target directory sticky and writable by others", [&] { fs::permissions(target, fs::perms(01777)); }},
        {"a level that is another user's link to a sound directory",
         [&] {
             std::string real = dir / "elsewhere";
             fs::rename(cache, real);
             fs::create_directory_symlink(real, cache);
             EXPECT_EQ(::lchown(cache.c_str(), other.uid, gid_t(-1)), 0);
         }},
    };
    std::string victim = dir / "victim.txt";
    std::string marker = dir / "planted-program-ran";
    std::string planted = forge_crc("#!/bin/sh\necho ran > '" + marker + "'\nexit 0\n#", support::crc32_of(records[0].contents));
    ASSERT_EQ(support::crc32_of(planted), support::crc32_of(records[0].contents));
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        fs::remove_all(shared);
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(target);
        fs::permissions(shared, fs::perms(01777));
        support::write_file(target + "/checker", planted);
        fs::permissions(target + "/checker", fs::perms(0755));
        fs::create_symlink(victim, target + "/a.bin");
        support::write_file(victim, "the victim's own file\n");
        scene.prepare();
        Launcher l = pack(LINUX, dir.path, attached, cache);

        support::Result r = support::run_launcher(LINUX, l.exe, {}, l.options);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error, failed to open '" + target + "/checker' for writing.\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
        EXPECT_EQ(support::read_file(victim), "the victim's own file\n") << "written through the link";
        EXPECT_TRUE(fs::is_symlink(target + "/a.bin"));
        EXPECT_EQ(support::read_file(target + "/checker"), planted);
        EXPECT_FALSE(fs::exists(target + "/lib")) << mode_of(target + "/lib");
        fs::remove(marker);
    }
}

// The same planted files in levels only root controls below the sticky
// level, or behind a link of root's: the forged program is the user's own
// doing then (nobody else could put it there), and is reused as the checksum
// says; the link in place of a file is replaced, never written through.
TEST_F(Trust, SoundLevelsBelowAStickyOneAndRootsLinksAreUsed) {
    support::ScratchDir dir("trust-sound");
    const std::string shared = dir / "shared";
    const std::string cache = shared + "/cache";
    const std::string target = cache + "/SORVAN-Studio-Setup/1.43.2";
    std::string victim = dir / "victim.txt";
    for (bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "cache is root's link to a directory" : "plain levels");
        fs::remove_all(shared);
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        if (through_link) {
            fs::create_directories(dir / "elsewhere");
            fs::create_directory_symlink(dir / "elsewhere", cache);
        }
        fs::create_directories(target);
        fs::create_symlink(victim, target + "/a.bin");
        support::write_file(victim, "the victim's own file\n");
        Launcher l = pack(LINUX, dir.path, attached, cache);

        support::Result r = support::run_launcher(LINUX, l.exe, {}, l.options);
        EXPECT_EQ(r.out, "files ok 2\n") << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(files_right(target, records));
        EXPECT_FALSE(fs::is_symlink(target + "/a.bin"));
        EXPECT_EQ(support::read_file(victim), "the victim's own file\n");
        struct stat before, after;
        ASSERT_EQ(::stat((target + "/a.bin").c_str(), &before), 0);
        support::Result again = support::run_launcher(LINUX, l.exe, {}, l.options);
        EXPECT_EQ(again.out, "files ok 2\n") << again.err;
        ASSERT_EQ(::stat((target + "/a.bin").c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << "a matching file was rewritten";
    }
}

// The program's file is planted in a sound target directory with its CRC-32
// forged to the record's, owned or writable by others in each way; a hard
// link elsewhere keeps the planted file.  Only the user's own, writable by
// nobody else, is reused (and so run); every other one is replaced by a new
// file, and the planted file is left as it was.
TEST_F(Trust, FilesAnotherUserOwnsOrMayWriteAreReplacedNotReused) {
    support::ScratchDir dir("trust-files");
    fs::permissions(dir.path, fs::perms(0755));
    OtherUser other(dir / "nohome");
    NEED_ROOT_AND_USER(other);
    const std::string cache = dir / "cache";
    Launcher l = pack(LINUX, dir.path, attached, cache);
    const std::string program = l.target_dir + "/checker";
    const std::string marker = dir / "planted-program-ran";
    const std::string kept = dir / "kept";
    std::string planted = forge_crc("#!/bin/sh\necho ran > '" + marker + "'\nexit 0\n#", support::crc32_of(records[0].contents));
    const std::string other_user = std::to_string(other.uid);
    struct Scene {
        const char* what;
        std::function<void()> prepare;
        bool reused;
    };
    const Scene scenes[] = {
        {"the user's own, writable by nobody else", [] {}, true},
        {"another user's", [&] { EXPECT_EQ(::chown(program.c_str(), other.uid, other.gid), 0); }, false},
        {"the user's, writable by others", [&] { fs::permissions(program, fs::perms(0757)); }, false},
        {"the user's, writable by a group with other members",
         [&] {
             EXPECT_EQ(::chown(program.c_str(), uid_t(-1), other.gid), 0);
             fs::permissions(program, fs::perms(0775));
         },
         false},
        {"the user's, with an ACL that lets another user write",
         [&] {
             support::Result acl = support::run({"/usr/bin/setfacl", "-m", "u:" + other_user + ":rwx", program});
             EXPECT_EQ(acl.status, 0) << acl.err;
         },
         false},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        fs::remove_all(cache);
        fs::remove(kept);
        fs::remove(marker);
        fs::create_directories(l.target_dir);
        support::write_file(program, planted);
        fs::permissions(program, fs::perms(0755));
        fs::create_hard_link(program, kept);
        scene.prepare();
        struct stat before;
        ASSERT_EQ(::stat(program.c_str(), &before), 0);

        support::Result r = support::run_launcher(LINUX, l.exe, {}, l.options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(support::read_file(kept), planted) << "written through";
        struct stat after;
        ASSERT_EQ(::stat(program.c_str(), &after), 0);
        if (scene.reused) {
            EXPECT_TRUE(fs::exists(marker)) << "not reused";
            EXPECT_EQ(after.st_ino, before.st_ino);
            continue;
        }
        EXPECT_EQ(r.out, "files ok 2\n") << r.err;
        EXPECT_FALSE(fs::exists(marker)) << "the planted program ran";
        EXPECT_TRUE(files_right(l.target_dir, records));
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(mode_of(program), "100755 uid 0");
    }
}

// Files and directories written under a umask that lets others write, or
// below a cache whose default ACL does (it would be inherited), are
// writable by the user alone: each file 0777 less the umask and less write
// by others, whatever the ACL; and the next start reuses them.
TEST_F(Trust, WrittenFilesAreWritableByNobodyElseWhateverTheUmaskOrDefaultAcl) {
    support::ScratchDir dir("trust-modes");
    fs::permissions(dir.path, fs::perms(0755));
    OtherUser other(dir / "nohome");
    NEED_ROOT_AND_USER(other);
    const std::string cache = dir / "cache";
    Launcher l = pack(LINUX, dir.path, attached, cache);
    struct Scene {
        const char* umask;
        std::string default_acl;  // setfacl -d -m on the cache, or none
        const char* file_mode;
        const char* directory_mode;
    };
    const Scene scenes[] = {
        {"000", "", "100755", "40755"},
        {"077", "", "100700", "40700"},
        {"022", "g:" + std::to_string(other.gid) + ":rwx", "100755", "40755"},
        {"000", "u:" + std::to_string(other.uid) + ":rwx,o::rwx", "100755", "40755"},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(std::string("umask ") + scene.umask + ", default ACL " + scene.default_acl);
        fs::remove_all(cache);
        fs::create_directories(cache);
        if (!scene.default_acl.empty()) {
            support::Result acl = support::run({"/usr/bin/setfacl", "-d", "-m", scene.default_acl, cache});
            ASSERT_EQ(acl.status, 0) << "setfacl: " << acl.err;
        }
        std::vector<std::string> argv = {"/bin/sh", "-c", std::string("umask ") + scene.umask + "; exec \"$0\"", l.exe};
        support::Result r = support::run(argv, l.options);
        EXPECT_EQ(r.out, "files ok 2\n") << r.err;
        EXPECT_TRUE(files_right(l.target_dir, records));
        for (const char* file : {"checker", "a.bin", "lib/b.txt", "manifest.txt"})
            EXPECT_EQ(mode_of(l.target_dir + "/" + file), std::string(scene.file_mode) + " uid 0") << file;
        for (std::string level : {cache + "/SORVAN-Studio-Setup", l.target_dir, l.target_dir + "/lib"})
            EXPECT_EQ(mode_of(level), std::string(scene.directory_mode) + " uid 0") << level;
        struct stat before, after;
        ASSERT_EQ(::stat((l.target_dir + "/checker").c_str(), &before), 0);
        support::Result again = support::run(argv, l.options);
        EXPECT_EQ(again.out, "files ok 2\n") << again.err;
        ASSERT_EQ(::stat((l.target_dir + "/checker").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    }
}

// Run as a user with a private group (useradd -U), its ~/.cache 775 as a
// umask of 002 makes it: the launcher unpacks there, and reuses its files
// when they are 775 too.  Once the group is no longer the user's alone, or
// an ACL lets another user write, the level is refused.
TEST_F(Trust, PrivateGroupMayWriteTheUsersLevelsAndFilesASharedOneMayNot) {
    support::ScratchDir dir("trust-group");
    fs::permissions(dir.path, fs::perms(0755));
    const std::string home = dir / "home";
    const std::string cache = home + "/.cache";
    OtherUser user(home, {"-U"});
    NEED_ROOT_AND_USER(user);
    struct group* own = ::getgrgid(user.gid);
    ASSERT_TRUE(own && own->gr_name == user.name) << "no private group made";
    OtherUser other(dir / "nohome");
    NEED_ROOT_AND_USER(other);
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
    Launcher l = pack(LINUX, dir.path, attached, cache);
    fs::permissions(l.exe, fs::perms(0755));
    l.options.env["HOME"] = home;
    l.options.unset_env = {"XDG_CACHE_HOME"};
    l.options.env.erase("XDG_CACHE_HOME");
    auto run_as_user = [&] {
        return support::run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                             "--regid=" + std::to_string(user.gid), "--clear-groups", l.exe},
                            l.options);
    };
    auto fresh_cache = [&](gid_t group) {
        fs::remove_all(cache);
        fs::create_directories(cache);
        EXPECT_EQ(::chown(cache.c_str(), user.uid, group), 0);
        fs::permissions(cache, fs::perms(0775));
    };

    // The user's alone: used, and its 775 files reused.
    fresh_cache(user.gid);
    support::Result r = run_as_user();
    EXPECT_EQ(r.out, "files ok 2\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(files_right(l.target_dir, records));
    struct stat before, after;
    for (const char* file : {"checker", "a.bin"})
        fs::permissions(l.target_dir + "/" + file, fs::perms(0775));
    ASSERT_EQ(::stat((l.target_dir + "/checker").c_str(), &before), 0);
    r = run_as_user();
    EXPECT_EQ(r.out, "files ok 2\n") << r.err;
    ASSERT_EQ(::stat((l.target_dir + "/checker").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "a file of the private group's was rewritten";

    // Not the user's alone.
    const std::string refused = "Error, failed to open '" + l.target_dir + "/checker' for writing.\n";
    auto expect_refused = [&](const char* what) {
        SCOPED_TRACE(what);
        r = run_as_user();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(fs::exists(cache + "/SORVAN-Studio-Setup"));
    };
    fresh_cache(other.gid);
    expect_refused("a group with other members");
    fresh_cache(user.gid);
    support::Result acl = support::run({"/usr/bin/setfacl", "-m", "u:" + std::to_string(other.uid) + ":rwx", cache});
    ASSERT_EQ(acl.status, 0) << acl.err;
    expect_refused("an ACL that lets another user write");
    fresh_cache(user.gid);
    support::Result add = support::run({"/usr/sbin/usermod", "-a", "-G", user.name, other.name});
    ASSERT_EQ(add.status, 0) << add.err;
    expect_refused("another member in the group's list");
    support::Result drop = support::run({"/usr/bin/gpasswd", "-d", other.name, user.name});
    ASSERT_EQ(drop.status, 0) << drop.err;
    {
        OtherUser third(dir / "nohome", {"-g", user.name});
        NEED_ROOT_AND_USER(third);
        expect_refused("another account with it as its primary group");
    }
    r = run_as_user();
    EXPECT_EQ(r.out, "files ok 2\n") << "the group is the user's alone again: " << r.err;
}

// A FIFO where a record's file goes (the program's or another's): checked
// without blocking, then replaced by the file, nothing written into it.
TEST_F(Trust, FifoAtARecordsPathNeitherHangsNorIsWrittenInto) {
    support::ScratchDir dir("trust-fifo");
    for (const char* name : {"checker", "a.bin"}) {
        SCOPED_TRACE(name);
        Launcher l = pack(LINUX, dir.path, attached, dir / (std::string("cache-") + name));
        fs::create_directories(l.target_dir);
        std::string fifo = l.target_dir + "/" + name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        support::RunOptions o = l.options;
        o.timeout_s = 30;
        support::Result r = support::run_launcher(LINUX, l.exe, {}, o);
        EXPECT_EQ(r.out, "files ok 2\n") << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
        EXPECT_TRUE(files_right(l.target_dir, records));
    }
}

// The CRC-32 of n zero bytes from the register r (not complemented): the
// zero-byte step as a 32 x 32 matrix over GF(2), raised to n by squaring.
std::uint32_t zeros_register(std::uint32_t r, std::uint64_t n) {
    using Matrix = std::array<std::uint32_t, 32>;  // column i: the image of bit i
    auto apply = [](const Matrix& m, std::uint32_t v) {
        std::uint32_t out = 0;
        for (int i = 0; v; ++i, v >>= 1)
            if (v & 1) out ^= m[std::size_t(i)];
        return out;
    };
    Matrix step;
    for (int i = 0; i < 32; ++i) {
        std::uint32_t v = 1u << i;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? 0xEDB88320u ^ (v >> 1) : v >> 1;
        step[std::size_t(i)] = v;
    }
    while (n) {
        if (n & 1) r = apply(step, r);
        Matrix square;
        for (std::size_t i = 0; i < 32; ++i) square[i] = apply(step, step[i]);
        step = square;
        n >>= 1;
    }
    return r;
}

// A frame of records whose last one is size zero bytes, compressed as it is
// made (the contents are never held whole).
std::string frame_with_zeros(const std::vector<Record>& records, const std::u16string& name, std::uint64_t size) {
    std::string head = support::record_bytes(records, false);
    for (char16_t c : name) head += std::string{char(c & 0xFF), char(c >> 8)};
    head += std::string(2, '\0');
    for (int i = 0; i < 8; ++i) head += char((size >> (8 * i)) & 0xFF);
    std::uint32_t crc = ~zeros_register(0xFFFFFFFFu, size);
    for (int i = 0; i < 4; ++i) head += char((crc >> (8 * i)) & 0xFF);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out, buffer(ZSTD_CStreamOutSize(), '\0');
    auto feed = [&](const char* data, std::size_t n, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data, n, 0};
        for (;;) {
            ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
            std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            EXPECT_FALSE(ZSTD_isError(left));
            out.append(buffer.data(), o.pos);
            if (ZSTD_isError(left) || (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)) break;
        }
    };
    feed(head.data(), head.size(), ZSTD_e_continue);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t done = 0; done < size;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(zeros.size(), size - done));
        feed(zeros.data(), n, ZSTD_e_continue);
        done += n;
    }
    const std::string end(2, '\0');
    feed(end.data(), end.size(), ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    return out;
}

TEST(TrustLarge, FileOfFourGibibytesAndMoreThatMatchesIsNotRewritten) {
    support::ScratchDir dir("trust-large");
    const std::uint64_t size = (std::uint64_t(4) << 30) + (1 << 20);
    std::vector<Record> records = payload(LINUX, {{u"small.txt", "small\n"}});
    std::string attached = support::attached_data(frame_with_zeros(records, u"large.bin", size));
    Launcher l = pack(LINUX, dir.path, attached, dir / "cache");
    fs::create_directories(l.target_dir);
    std::string large = l.target_dir + "/large.bin";
    support::write_file(large, "");
    ASSERT_EQ(::truncate(large.c_str(), off_t(size)), 0);  // sparse: no blocks
    const timespec long_ago[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, large.c_str(), long_ago, 0), 0);
    struct stat before, after;
    ASSERT_EQ(::stat(large.c_str(), &before), 0);

    // A rewrite would end early on the file size limit, not write 4 GiB.
    support::Result r = support::run({"/usr/bin/prlimit", "--fsize=67108864", l.exe}, l.options);
    EXPECT_EQ(r.out, "files ok 1\n") << r.err;
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(::stat(large.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(after.st_mtime, 1) << "written to";
    EXPECT_EQ(after.st_blocks, 0) << "written to";
    EXPECT_EQ(std::uint64_t(after.st_size), size);
}

// The first record is a script that sends the signal named by its argument
// to itself.
TEST(TrustChild, ChildKilledByASignalEndsTheLauncherByTheSameSignal) {
    support::ScratchDir dir("trust-signal");
    std::vector<Record> records = {{u"die.sh", "#!/bin/sh\nkill -$1 $$\nexit 99\n"}};
    Launcher l = pack(LINUX, dir.path, support::attached_data(frame(support::record_bytes(records))), dir / "cache");
    for (const char* sig : {"KILL", "TERM", "HUP", "USR1"}) {
        SCOPED_TRACE(sig);
        support::Result direct = support::run({"/bin/sh", "-c", std::string("kill -") + sig + " $$"});
        ASSERT_TRUE(direct.signaled);
        support::Result r = support::run_launcher(LINUX, l.exe, {sig}, l.options);
        EXPECT_TRUE(r.signaled) << "status " << r.status << r.err;
        EXPECT_EQ(r.signal, direct.signal);
        EXPECT_EQ(r.out + r.err, "");
    }
    // An exit status of 128 + n that the child chose itself stays one.
    std::vector<Record> exits = {{u"exit.sh", "#!/bin/sh\nexit 137\n"}};
    Launcher e = pack(LINUX, dir.path, support::attached_data(frame(support::record_bytes(exits))), dir / "cache2", "exits");
    support::Result r = support::run_launcher(LINUX, e.exe, {}, e.options);
    EXPECT_FALSE(r.signaled);
    EXPECT_EQ(r.status, 137);
}

// Run as a user of its own whose passwd entry names a home directory here,
// with neither variable set.
TEST(TrustHome, WithoutHomeTheUsersPasswdEntryGivesTheHomeDirectory) {
    support::ScratchDir dir("trust-home");
    fs::permissions(dir.path, fs::perms(0755));
    std::string home = dir / "home";
    OtherUser user(home);
    NEED_ROOT_AND_USER(user);
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
    fs::permissions(home, fs::perms(0700));
    std::vector<Record> records = payload(LINUX, {{u"a.txt", "a\n"}});
    Launcher l = pack(LINUX, dir.path, support::attached_data(frame(support::record_bytes(records))), home + "/.cache");
    fs::permissions(l.exe, fs::perms(0755));
    support::RunOptions o;
    o.unset_env = {"HOME", "XDG_CACHE_HOME"};
    support::Result r = support::run({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                                      "--regid=" + std::to_string(user.gid), "--clear-groups", l.exe},
                                     o);
    EXPECT_EQ(r.out, "files ok 1\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(files_right(home + "/.cache/SORVAN-Studio-Setup/1.43.2", records));
}

// A directory where the program goes, in a directory whose name the C
// runtime's narrow conversion cannot show: the message holds the whole path
// (UTF-8 into a pipe).
TEST(TrustWindows, PathInAMessageIsShownWholeWhateverItsCharacters) {
    const std::string windows = "windows-x64";
    support::ScratchDir dir("trust-cyrillic");
    std::vector<Record> records = payload(windows, {{u"a.txt", "a\n"}});
    Launcher l = pack(windows, dir.path, support::attached_data(frame(support::record_bytes(records))),
                      dir / "\xD0\x9F\xD1\x80\xD0\xBE\xD1\x84\xD0\xB8\xD0\xBB\xD1\x8C");  // "Профиль"
    fs::create_directories(l.target_dir + "/checker.exe");
    support::Result r = support::run_launcher(windows, l.exe, {}, l.options);
    EXPECT_EQ(r.err, "Error, failed to open '" + support::wine_path(l.target_dir) + "\\checker.exe' for writing.\n");
    EXPECT_EQ(r.status, 2);
}

// The spec message ends in an abort: status 3, without the C runtime's
// abort, which may show its "abnormal program termination" box in a GUI
// program (whatever the error mode says) and wait for a click.  Wine's
// traces of the runtime show whether its abort ran.
TEST(TrustWindows, AbortEndsWithStatusThreeWithoutTheRuntimesAbort) {
    const std::string windows = "windows-x64";
    support::ScratchDir dir("trust-abort");
    std::vector<Record> records = payload(windows, {{u"a.txt", "a\n"}});
    std::string attached_path = dir / "launcher.attached";
    support::write_file(attached_path, support::attached_data(frame(support::record_bytes(records))));
    std::string exe = support::pack_attached(windows, attached_path, dir / "launcher.exe", {"--spec", "C:\\{NO_SUCH_TOKEN}"});
    support::RunOptions o;
    o.env["WINEDEBUG"] = "-all,trace+msvcrt";
    o.env["WINEPREFIX"] = support::build_dir() + "/wineprefix";  // as wine-run
    o.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    support::Result r = support::run({"wine", exe}, o);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err.find(":msvcrt:abort "), std::string::npos) << "the runtime's abort ran";
    EXPECT_NE(r.err.find("Error, couldn't runtime expand spec 'C:\\{NO_SUCH_TOKEN}'.\n"), std::string::npos) << r.err;
}

}  // namespace
