// Decoding ahead over the fake platform, with a real second thread: the main
// thread's calls, messages, statuses and files are those of the launcher that
// decodes on one thread, run for run, whatever fails; the decoder makes no call
// of its own, is over before every ending and before the child starts, and a
// decode error comes at its place in the stream.
#include "launcher/launcher.h"
#include "launcher/limits.h"
#include "payload/attached_data.h"
#include "payload/ring.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

BuildConfig build_config = {u"C:\\Cache\\App", u"", u"App", u"1.0.0.0", u"1.0.0.0", u"1.0.0.0", nullptr, 0};

namespace {

const std::u16string TARGET = u"C:\\Cache\\App";
const std::string DECODE_ERROR = "Error, couldn't decode attached data.\n";

enum class Mode { one_thread, ahead };
const char* name_of(Mode m) { return m == Mode::one_thread ? "one thread" : "decoding ahead"; }

// Bytes that do not compress much and do not repeat within a window.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char((x >> 16) ^ (i >> 10));
    }
    return s;
}

// Small files, files of several windows, one of more windows than the ring
// holds (so that the decoder waits for the reader), names with levels.
std::vector<records::Record> application() {
    std::vector<records::Record> list = {{u"app.exe", noise(4000, 1)}};
    list.push_back({u"lib\\big.bin", noise(RING_SLOTS * STREAM_WINDOW + 70000, 2)});
    for (int i = 0; i < 6; ++i)
        list.push_back({u"lib\\small\\f" + std::u16string(1, char16(u'a' + i)) + u".txt", noise(900 + 3000 * i, 10 + i)});
    list.push_back({u"data\\two-windows.bin", noise(2 * STREAM_WINDOW + 3, 3)});
    list.push_back({u"data\\empty.txt", ""});
    return list;
}

// What a run did, as another run of the other mode can be compared with it.
struct Trace {
    fake::Outcome outcome;
    std::vector<std::string> log;  // without the lines of the decoder's thread
    std::string out, err;
    std::map<std::u16string, std::string> files;
    int open_handles = 0;
    int threads_running_at_end = 0, calls_from_other_threads = 0;
    std::vector<std::string> raw_log;
};

// The lines only decoding ahead has, taken out; its ring allocated in place
// of the one stream window.
std::vector<std::string> without_decoder(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    const std::string ring = "malloc " + std::to_string(RING_SLOTS * STREAM_WINDOW);
    for (const std::string& l : log) {
        if (l == "processor_count" || l == "CreateThread" || l == "WaitForSingleObject thread INFINITE" ||
            l == "CloseHandle worker")
            continue;
        out.push_back(l == ring ? "malloc " + std::to_string(STREAM_WINDOW) : l);
    }
    return out;
}

// Options beside the choice of thread (SETTING_ERROR_WINDOW).
std::uint32_t other_options = 0;

Trace run_in(Mode mode, const std::function<void()>& scene, const std::function<int()>& body) {
    fake::reset();
    scene();
    build_config.options = other_options | (mode == Mode::ahead ? SETTING_DECODE_AHEAD : 0);
    fake::state().processors = 4;
    Trace r;
    r.outcome = fake::run(body);
    build_config.options = 0;
    const fake::State& st = fake::state();
    r.raw_log = st.log;
    r.log = without_decoder(st.log);
    r.out = st.out;
    r.err = st.err;
    for (const auto& [key, node] : st.files)
        if (!node.is_dir) r.files[node.name] = node.data;
    r.open_handles = st.open_handles;
    r.threads_running_at_end = st.threads_running_at_end;
    r.calls_from_other_threads = st.calls_from_other_threads;
    return r;
}

std::size_t first_index(const std::vector<std::string>& log, const std::string& prefix) {
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

void expect_same(const Trace& one, const Trace& ahead, const std::string& where) {
    EXPECT_EQ(ahead.outcome.end, one.outcome.end) << where << "\n" << fake::describe(ahead.outcome);
    EXPECT_EQ(ahead.outcome.status, one.outcome.status) << where;
    EXPECT_EQ(ahead.log, one.log) << where;
    EXPECT_EQ(ahead.out, one.out) << where;
    EXPECT_EQ(ahead.err, one.err) << where;
    EXPECT_TRUE(ahead.files == one.files) << where;
    EXPECT_EQ(ahead.open_handles, one.open_handles) << where;
    EXPECT_EQ(ahead.calls_from_other_threads, 0) << where;
    EXPECT_EQ(ahead.threads_running_at_end, 0) << where;
}

// The decoder ran as a thread of its own: made after the console handler, and
// waited for before anything else happens once the reader is done with it.
void expect_thread_made_and_ended(const Trace& ahead, const std::string& where) {
    std::size_t made = first_index(ahead.raw_log, "CreateThread");
    ASSERT_NE(made, std::string::npos) << where;
    EXPECT_LT(first_index(ahead.raw_log, "SetConsoleCtrlHandler"), made) << where;
    std::size_t waited = first_index(ahead.raw_log, "WaitForSingleObject thread INFINITE");
    ASSERT_NE(waited, std::string::npos) << where;
    EXPECT_EQ(ahead.raw_log[waited + 1], "CloseHandle worker") << where;
    std::size_t child = first_index(ahead.raw_log, "CreateProcessW");
    if (child != std::string::npos) {
        EXPECT_LT(waited, child) << where;
    }
}

// A streaming frame whose blocks break after the first cut bytes (a flush
// there); *next is where the first block after the break begins.
std::string frame_cut_at(const std::string& content, std::size_t cut, std::size_t* next = nullptr) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(content.size()) + 1024, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{content.data(), cut, 0};
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
    }
    if (next) *next = o.pos;
    in.size = content.size();
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

class DecodeAhead : public ::testing::Test {
protected:
    std::string data;  // must outlive the runs
    void use(const std::vector<records::Record>& list) {
        data = records::attached(records::frame(records::sequence(list)));
        records::use(data);
    }
};

TEST_F(DecodeAhead, AWholeRunMakesTheSameCallsColdAndWarm) {
    const std::vector<records::Record> app = application();
    use(app);
    auto body = [] { return int(run_launcher()); };
    const std::function<void()> scenes[] = {
        [] {},  // cold: nothing there yet
        [&] {   // warm, with one file changed on disk
            fake::add_dir(u"C:\\Cache");
            fake::add_dir(TARGET);
            fake::add_dir(TARGET + u"\\lib");
            fake::add_dir(TARGET + u"\\lib\\small");
            fake::add_dir(TARGET + u"\\data");
            for (const records::Record& r : app) fake::add_file(TARGET + u"\\" + r.name, r.contents);
            fake::add_file(TARGET + u"\\lib\\small\\fc.txt", "changed");
        },
    };
    for (std::size_t i = 0; i < 2; ++i) {
        std::string where = i == 0 ? "cold" : "warm";
        Trace one = run_in(Mode::one_thread, scenes[i], body);
        Trace ahead = run_in(Mode::ahead, scenes[i], body);
        ASSERT_TRUE(one.outcome.ended_by(fake::Outcome::Returned, 0)) << where << "\n" << fake::describe(one.outcome);
        expect_same(one, ahead, where);
        expect_thread_made_and_ended(ahead, where);
        for (const records::Record& r : app) EXPECT_EQ(ahead.files[TARGET + u"\\" + r.name], r.contents) << where;
    }
}

// Every call that can fail, failing once or from then on: the same ending,
// after the same calls, and the decoder is over at every one of them.  Also
// with the message window and no streams, where the decoder is over before
// the window shows (and waits for a click).
TEST_F(DecodeAhead, EveryFailureEndsAsOnOneThread) {
  for (bool window : {false, true}) {
    other_options = window ? SETTING_ERROR_WINDOW : 0;
    use(application());
    const std::vector<fake::Call> mask = {
        fake::Call::CreateFileW,     fake::Call::GetFileSizeEx,      fake::Call::CreateFileMappingW,
        fake::Call::MapViewOfFile,   fake::Call::UnmapViewOfFile,    fake::Call::WriteFile,
        fake::Call::CreateDirectoryW, fake::Call::CloseHandle,       fake::Call::malloc,
        fake::Call::FormatMessageA,  fake::Call::CreateProcessW,     fake::Call::GetExitCodeProcess,
        fake::Call::SetConsoleCtrlHandler};
    auto body = [] { return int(run_launcher()); };
    int endings = 0, boxes = 0;
    for (bool persistent : {false, true}) {
        for (int nth = 1;; ++nth) {
            auto scene = [&] {
                fake::fail_any(nth, platform::ERROR_DISK_FULL, persistent, mask);
                fake::state().no_std_output = fake::state().no_std_error = window;
            };
            Trace one = run_in(Mode::one_thread, scene, body);
            if (fake::faults_fired() == 0) break;
            Trace ahead = run_in(Mode::ahead, scene, body);
            std::string where = std::string(window ? "window, " : "") + (persistent ? "persistent" : "transient") +
                                " fault at call " + std::to_string(nth);
            expect_same(one, ahead, where);
            std::size_t box = first_index(ahead.raw_log, "show_error_box");
            if (box != std::string::npos && first_index(ahead.raw_log, "CreateThread") < box) {
                ++boxes;
                EXPECT_LT(first_index(ahead.raw_log, "WaitForSingleObject thread"), box) << where;
            }
            if (one.outcome.end != fake::Outcome::Returned) ++endings;
            ASSERT_LT(nth, 400) << where;
        }
    }
    EXPECT_GT(endings, 20);
    if (window) {
        EXPECT_GT(boxes, 10);
    }
  }
  other_options = 0;
}

// A damaged block past the first records: the decoder meets it long before
// the reader (which is kept waiting at its first file), and the reader still
// handles every record before it first, then reports it; nothing after it is
// touched.
TEST_F(DecodeAhead, ADecodeErrorComesAtItsPlaceAfterEveryRecordBeforeIt) {
    std::vector<records::Record> before;
    for (int i = 0; i < 12; ++i)
        before.push_back({u"r" + std::u16string(1, char16(u'a' + i)) + u".bin", noise(20000, 40 + i)});
    // Then a record that the break cuts: the decompression call that meets
    // the break gives nothing of what it decoded before it, on either side.
    before.push_back({u"cut.bin", noise(300000, 98)});
    std::vector<records::Record> after = {{u"after.bin", noise(50000, 99)}};
    std::string head = records::sequence(before, false);
    std::string tail = records::sequence(after);
    std::size_t broken = 0;
    std::string frame = frame_cut_at(head + tail, head.size(), &broken);
    frame[broken] = char(frame[broken] | 0x06);  // block type 3: reserved
    data = records::attached(frame);
    records::use(data);

    auto body = [] { return int(run_launcher()); };
    auto scene = [] {
        // The reader's first file waits; meanwhile the decoder runs into the
        // break and ends the ring there.
        fake::on_call(fake::Call::CreateDirectoryW, [] {
            static bool first = true;
            if (first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            first = false;
        });
    };
    Trace one = run_in(Mode::one_thread, scene, body);
    Trace ahead = run_in(Mode::ahead, scene, body);
    for (const Trace* r : {&one, &ahead}) {
        const char* mode = r == &one ? name_of(Mode::one_thread) : name_of(Mode::ahead);
        EXPECT_TRUE(r->outcome.ended_by(fake::Outcome::Exited, 2)) << mode << "\n" << fake::describe(r->outcome);
        EXPECT_EQ(r->out, DECODE_ERROR) << mode;
        for (std::size_t i = 0; i + 1 < before.size(); ++i)
            EXPECT_EQ(r->files.at(TARGET + u"\\" + before[i].name), before[i].contents) << mode;
        EXPECT_EQ(r->files.count(TARGET + u"\\after.bin"), 0u) << mode;
        EXPECT_EQ(first_index(r->raw_log, "CreateProcessW"), std::string::npos) << mode;
    }
    expect_same(one, ahead, "decode error");
    expect_thread_made_and_ended(ahead, "decode error");
}

// The reader's own edge cases at the end of the stream and of the window, as
// the decoder's slots carry them: the same reads succeed and the same fail.
TEST_F(DecodeAhead, TheEndOfTheStreamIsWhereTheReaderWouldFindIt) {
    struct Case {
        const char* what;
        std::size_t size;
        bool trailer;
        std::size_t extra;  // bytes read past the content
    } cases[] = {
        {"window-sized content, nothing after the frame", 2 * STREAM_WINDOW, false, 0},
        {"last block decoded, window full, output left", 1000 + 2 * STREAM_WINDOW, false, 0},
        {"a read past it, nothing after the frame", 2 * STREAM_WINDOW, false, 1},
        {"a read past it, trailing bytes after the frame", 2 * STREAM_WINDOW, true, 1},
        {"a read past content longer than the ring", (RING_SLOTS + 3) * STREAM_WINDOW, true, 2},
        {"a read past short content, trailing bytes", 1000, true, 1},
    };
    for (const Case& c : cases) {
        const std::string content = noise(c.size, 7);
        data = records::attached(frame_cut_at(content, 1000), c.trailer);
        records::use(data);
        std::size_t extra = c.extra;
        auto body = [&] {
            open_attached_data();
            std::vector<char> piece(STREAM_WINDOW);
            for (std::size_t at = 0; at < content.size();) {
                std::size_t n = std::min(STREAM_WINDOW, content.size() - at);
                stream_read(piece.data(), n);
                if (std::memcmp(piece.data(), content.data() + at, n) != 0) return 1;
                at += n;
            }
            fake::state().log.push_back("content read");
            if (extra) stream_read(piece.data(), extra);
            close_attached_data();
            return 0;
        };
        Trace one = run_in(Mode::one_thread, [] {}, body);
        Trace ahead = run_in(Mode::ahead, [] {}, body);
        EXPECT_EQ(one.outcome.end, c.extra ? fake::Outcome::Exited : fake::Outcome::Returned)
            << c.what << "\n" << fake::describe(one.outcome);
        expect_same(one, ahead, c.what);
    }
}

// Without a thread the launcher decodes as it would on one processor; with
// one processor it makes none.
TEST_F(DecodeAhead, NoThreadMeansTheReaderDecodesItself) {
    const std::vector<records::Record> app = application();
    use(app);
    auto body = [] { return int(run_launcher()); };
    Trace one = run_in(Mode::one_thread, [] {}, body);
    Trace refused = run_in(Mode::ahead, [] { fake::fail(fake::Call::CreateThread, 1, platform::ERROR_NOT_ENOUGH_MEMORY); }, body);
    EXPECT_NE(first_index(refused.raw_log, "CreateThread"), std::string::npos);
    EXPECT_EQ(first_index(refused.raw_log, "WaitForSingleObject thread"), std::string::npos);
    expect_same(one, refused, "thread refused");

    fake::reset();
    build_config.options = SETTING_DECODE_AHEAD;
    fake::Outcome o = fake::run(body);
    build_config.options = 0;
    EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
    EXPECT_EQ(first_index(fake::state().log, "CreateThread"), std::string::npos);
    EXPECT_EQ(without_decoder(fake::state().log), one.log);
}

}  // namespace
