// Concurrent starts: eight launchers of one payload let go at the same moment
// on an empty target directory, then on the warm one they left.  Nothing
// locks the target directory.  On Windows some may fail on the empty one (a
// file in use by another start) or their child may meet a file another start
// is rewriting; the drill reports how many children ran with every file
// right and what the others printed.  On Linux, where each file takes its
// name only once complete, all eight must succeed even cold, with a program
// of more than 10 MB (the checker with data after its end) that the others
// start while one is still writing it.  Once all eight have ended, every
// file must be right, and on the warm directory all eight must succeed.
#include "tests/integration/drills_support.h"

#include <iostream>

namespace {

using namespace drills;

class Concurrent : public ::testing::TestWithParam<std::string> {};

// One round of eight at once.  Returns how many children ran with every
// file right; the others' endings go to `others`.
int round_of_eight(const Launcher& l, const std::string& stem, std::map<std::string, int>* others) {
    int gate[2];
    EXPECT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<Started> started;
    for (int i = 0; i < 8; ++i) started.push_back(start(l, stem + std::to_string(i), {}, true, gate));
    ::close(gate[0]);
    ::close(gate[1]);  // let them go
    int ok = 0;
    for (const Started& s : started) {
        Ended e = finish(s, l.target, true);
        if (e.status == 0 && e.out.rfind("files ok ", 0) == 0 && e.err.empty()) {
            ++ok;
            continue;
        }
        // An ending of the launcher's own (status 2 with its message) or of
        // the child (its report); a crash would be neither.
        std::string text = e.out + e.err;
        if (text.size() > 160) text = text.substr(0, 160) + "...";
        (*others)["status " + std::to_string(e.status) + ": " + text]++;
        EXPECT_FALSE(e.killed) << "a launcher died of signal " << e.status - 128 << ": " << text;
        bool launcher_message = e.status == 2 && (e.err.rfind("Error, failed to open '", 0) == 0 ||
                                                  e.err.rfind("Error, couldn't launch child", 0) == 0 ||
                                                  e.err.rfind("Error, couldn't unpack file", 0) == 0);
        bool child_report = e.status == 3 && e.out.rfind("file wrong ", 0) == 0;
        EXPECT_TRUE(launcher_message || child_report) << "status " << e.status << ": " << text;
    }
    return ok;
}

TEST_P(Concurrent, EightStartsAtOnceLeaveEveryFileRightAndAllSucceedWarm) {
    const std::string target = GetParam();
    const int rounds = support::is_windows(target) ? 2 : 4;
    std::vector<Record> files = {{u"lib\\one.bin", noise(3 << 20, 21)},
                                 {u"lib\\two.bin", noise(3 << 20, 22)},
                                 {u"share\\three.dat", noise(1 << 20, 23)},
                                 {u"small.txt", "small\n"}};
    std::vector<Record> records = payload(target, files);
    const bool on_linux = !support::is_windows(target);
    if (on_linux) records[0].contents += noise(12 << 20, 24);  // data after the program's end: it still runs
    support::ScratchDir dir("concurrent");
    std::string attached = support::attached_data(frame(support::record_bytes(records)));
    std::map<std::string, int> others;
    std::string cold_counts;
    for (int r = 0; r < rounds; ++r) {
        std::string round_dir = dir / ("round" + std::to_string(r));
        fs::create_directories(round_dir);
        Launcher l = pack(target, round_dir, attached, round_dir + "/cache");
        int cold = round_of_eight(l, round_dir + "/cold", &others);
        cold_counts += (cold_counts.empty() ? "" : ", ") + std::to_string(cold);
        if (on_linux) {
            EXPECT_EQ(cold, 8) << "round " << r << ": a cold start failed";
        }
        EXPECT_TRUE(files_right(l.target_dir, records)) << "round " << r << ": a file is wrong after every start ended";
        std::map<std::string, int> warm_others;
        EXPECT_EQ(round_of_eight(l, round_dir + "/warm", &warm_others), 8) << "round " << r;
        for (const auto& [text, n] : warm_others) ADD_FAILURE() << "warm start: " << n << " x " << text;
        EXPECT_TRUE(files_right(l.target_dir, records));
    }
    std::cout << "[ drill    ] " << target << ": " << rounds << " rounds of 8 cold starts, children with every file right: "
              << cold_counts << " (8 of 8 in every warm round)\n";
    for (const auto& [text, n] : others) std::cout << "[ drill    ]   " << n << " x " << text << "\n";
}

INSTANTIATE_TEST_SUITE_P(Targets, Concurrent, ::testing::ValuesIn(support::targets()), target_name);

}  // namespace
