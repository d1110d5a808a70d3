// Interrupted unpack: a launcher of a large payload is killed (SIGKILL, so
// nothing of it runs on) at random points while it writes, again and again,
// each start finding what the one before left; then it runs to its end.
// Every file must then be right byte for byte, and the child must run.
//
// The points are random but certain to fall inside a write: before each
// start every file's time is set back, and the kill comes once a randomly
// chosen file that is not yet right has been touched by this start and has
// reached a random fraction of its size.  The Linux launcher writes a file
// under no name (it takes its name once complete), so there the kill also
// comes once a file it holds open without a name in the target directory
// has reached that fraction; and after every kill each file there must be
// right or missing, with nothing else left beside them.
#include "tests/integration/drills_support.h"

#include <chrono>
#include <iostream>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace drills;

class Interrupted : public ::testing::TestWithParam<std::string> {};

// A file that process pid holds open in dir (or below) without a name has
// reached at least `at` bytes.
bool unnamed_file_reached(pid_t pid, const std::string& dir, std::uintmax_t at) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string to = fs::read_symlink(e.path(), ec).string();
        if (to.rfind(dir + "/", 0) != 0 || to.find(" (deleted)") == std::string::npos) continue;
        struct stat st;
        if (::stat(e.path().c_str(), &st) == 0 && std::uintmax_t(st.st_size) >= at) return true;
    }
    return false;
}

TEST_P(Interrupted, KilledWhileWritingThenRunAgainLeavesEveryFileRight) {
    const std::string target = GetParam();
    const int kills = support::is_windows(target) ? 6 : 10;
    std::vector<Record> files;
    for (int i = 0; i < 6; ++i)
        files.push_back({u"data\\part" + std::u16string(1, char16_t(u'0' + i)) + u".bin",
                         noise(6 << 20, std::uint32_t(100 + i))});
    std::vector<Record> records = payload(target, files);
    support::ScratchDir dir("interrupt");
    Launcher l = pack(target, dir.path, support::attached_data(frame(support::record_bytes(records))), dir / "cache");

    std::mt19937 rng(20240601);
    int landed = 0;             // kills that found the chosen file being written
    int ended_first = 0;        // starts that ended before their kill
    std::string states;         // per kill: how many files were right afterwards
    for (int k = 0; k < kills; ++k) {
        // Set every file's time back, and pick one of the large files that
        // is not right yet.  (When a kill came too late to leave one wrong,
        // start over from nothing.)
        std::vector<std::size_t> wrong;
        for (int round = 0; round < 2 && wrong.empty(); ++round) {
            if (round == 1) fs::remove_all(l.target_dir);
            for (std::size_t i = 1; i + 1 < records.size(); ++i) {
                std::string p = l.target_dir + "/" + native(records[i].name);
                const timespec long_ago[2] = {{1, 0}, {1, 0}};
                ::utimensat(AT_FDCWD, p.c_str(), long_ago, 0);
                if (!fs::exists(p) || support::read_file(p) != records[i].contents) wrong.push_back(i);
            }
        }
        std::size_t chosen = wrong[rng() % wrong.size()];
        std::uintmax_t at = std::uintmax_t(double(records[chosen].contents.size()) *
                                           std::uniform_real_distribution<double>(0.05, 0.95)(rng));
        std::string chosen_path = l.target_dir + "/" + native(records[chosen].name);

        Started s = start(l, dir / ("run" + std::to_string(k)), {}, false);
        bool ended = false;
        for (;;) {
            int status = 0;
            if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
                ended = true;
                break;
            }
            struct stat st;
            bool chosen_reached = ::stat(chosen_path.c_str(), &st) == 0 && st.st_mtime > 1000 &&
                                  std::uintmax_t(st.st_size) >= at;
            // Linux: the records are written in order, so with every one
            // before the chosen one named, the unnamed file is the chosen one.
            bool before_named = true;
            for (std::size_t i = 0; i < chosen && before_named; ++i)
                before_named = fs::exists(l.target_dir + "/" + native(records[i].name));
            if (chosen_reached ||
                (!support::is_windows(target) && before_named && unnamed_file_reached(s.pid, l.target_dir, at))) {
                ::kill(s.pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ended) {
            ++ended_first;
        } else {
            Ended e = finish(s, target, false);
            EXPECT_TRUE(e.killed) << "kill " << k << " ended with " << e.status << ": " << e.out << e.err;
            ++landed;
        }
        int right = 0;
        std::vector<std::string> names;
        for (const Record& r : records) {
            std::string p = l.target_dir + "/" + native(r.name);
            bool is_right = support::read_file(p) == r.contents;
            right += is_right;
            names.push_back(native(r.name));
            if (!support::is_windows(target)) {
                EXPECT_TRUE(is_right || !fs::exists(p)) << "kill " << k << " left a wrong " << p;
            }
        }
        if (!support::is_windows(target)) {
            EXPECT_EQ(entries_besides(l.target_dir, names), std::vector<std::string>{}) << "kill " << k;
        }
        states += (states.empty() ? "" : " ") + std::to_string(right);
    }

    support::Result last = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(last.out, "files ok 6\n") << last.err;
    EXPECT_EQ(last.status, 0);
    EXPECT_TRUE(files_right(l.target_dir, records));
    std::cout << "[ drill    ] " << target << ": " << kills << " starts, " << landed << " killed inside a write, "
              << ended_first << " ended first; files right after each kill (of " << records.size()
              << "): " << states << "\n";
    RecordProperty("killed_inside_a_write", landed);
}

INSTANTIATE_TEST_SUITE_P(Targets, Interrupted, ::testing::ValuesIn(support::targets()), target_name);

}  // namespace
