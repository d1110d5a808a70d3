// list, verify and extract within bounds whatever the file: memory that does
// not grow with the number of records, a file cut short while it is read,
// and a FIFO given as the file.  (Time linear in the file's size is measured
// by bench/inspect_bench.sh, over a file made of candidates.)
#include "tests/integration/packer_helpers.h"

#include <zstd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace packer_test;

namespace {

// The packer run with its standard output on a pipe that the caller reads.
struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output
    int err = -1;  // standard error
};

// memory_bound: under AddressSanitizer the child reuses what it frees at
// once (its quarantine would otherwise hold up to 256 MB of freed names
// from reuse, which is no memory the program keeps); elsewhere it does
// nothing.
Child start_satchel(const std::vector<std::string>& args, bool memory_bound = false) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::vector<std::string> argv = {support::satchel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (memory_bound) {
            const char* asan = std::getenv("ASAN_OPTIONS");
            std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

// Reads a descriptor to its end, keeping only what keep() wants.
std::uint64_t drain(int fd, std::string* last_line = nullptr, std::uint64_t* lines = nullptr) {
    char buf[1 << 16];
    std::uint64_t total = 0;
    std::string line;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        total += std::uint64_t(n);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() < 4096) line += buf[i];
                continue;
            }
            if (lines) ++*lines;
            if (last_line) *last_line = line;
            line.clear();
        }
    }
    return total;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
    return s;
}

// Writes attached data to path: the header, then one frame of the records
// name_of(0), name_of(1), ... (all empty) and the end record, compressed a
// piece at a time.  False on a compression error.
bool write_empty_records(const std::string& path, std::uint64_t count,
                         const std::function<std::u16string(std::uint64_t)>& name_of) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fputs("KAY", f) >= 0;
    std::string piece, out(ZSTD_CStreamOutSize(), '\0');
    auto feed = [&](ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        while (ok) {
            ZSTD_outBuffer o{out.data(), out.size(), 0};
            std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            ok = !ZSTD_isError(left) && std::fwrite(out.data(), 1, o.pos, f) == o.pos;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
        piece.clear();
    };
    for (std::uint64_t i = 0; i < count && ok; ++i) {
        for (char16_t unit : name_of(i)) piece += {char(unit & 0xFF), char(unit >> 8)};
        piece.append(2, '\0');                  // the name's end
        piece.append(8, '\0');                  // size 0
        piece += std::string("\x01\0\0\0", 4);  // the crc of nothing
        if (piece.size() >= (1 << 20)) feed(ZSTD_e_continue);
    }
    piece.append(2, '\0');  // the end record
    feed(ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    return f && std::fclose(f) == 0 && ok;
}

// 400,000 empty records with names of 1,000 units: 800 MB of names in a
// file of a few hundred kilobytes.  list (text and JSON) prints them as it
// reads them and keeps only the totals: its peak memory, as the kernel
// counts it for the child, stays far below the names' size.
TEST(InspectBounds, ListMemoryDoesNotGrowWithTheRecords) {
    support::ScratchDir dir("list-memory");
    constexpr std::uint64_t COUNT = 400000;
    const std::u16string padding(990, u'n');
    auto name_of = [&](std::uint64_t i) {
        std::u16string index;
        for (std::string d = std::to_string(i); char c : d) index += char16_t(c);
        return u"d\\" + padding + index;
    };
    // Written by a child of its own: the kernel counts the memory of this
    // process at the fork into the peak of every child it starts, and
    // compressing 800 MB (under a sanitizer above all) takes some.
    std::string data = dir / "many.bin";
    pid_t writer = ::fork();
    if (writer == 0) ::_exit(write_empty_records(data, COUNT, name_of) ? 0 : 1);
    int written = -1;
    ASSERT_EQ(::waitpid(writer, &written, 0), writer);
    ASSERT_TRUE(WIFEXITED(written) && WEXITSTATUS(written) == 0) << "the attached data could not be written";
    ASSERT_LT(fs::file_size(data), std::uintmax_t(4) << 20);

    constexpr long CEILING_KB = 64 * 1024;
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"list", data};
        if (json) args.insert(args.begin() + 1, "--json");
        Child c = start_satchel(args, true);
        std::string last;
        std::uint64_t lines = 0;
        std::uint64_t bytes = drain(c.out, &last, &lines);
        std::string err = read_all(c.err);
        int status = 0;
        struct rusage usage = {};
        ASSERT_EQ(::wait4(c.pid, &status, 0, &usage), c.pid);
        ::close(c.out);
        ::close(c.err);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << err;
        EXPECT_GT(bytes, COUNT * 1000) << "every name was printed";
        if (json) {
            EXPECT_EQ(last, "}");
        } else {
            EXPECT_EQ(lines, COUNT + 3) << "kind, frame, one line a record, totals";
            EXPECT_EQ(last.rfind("400000 files, 0 bytes, compressed ", 0), 0u) << last;
        }
        EXPECT_LT(usage.ru_maxrss, CEILING_KB) << "peak resident size in KiB";
    }
}

// list stops at the first record read from the part cut off, with an error
// and not SIGBUS.  list prints as it reads, so the pipe that nobody drains
// holds it part way through the file while the file is cut.
TEST(InspectBounds, AFileCutShortWhileListReadsItEndsWithAnError) {
    support::ScratchDir dir("list-cut");
    std::vector<support::Record> records;
    for (int i = 0; i < 2000; ++i) {
        std::u16string name = u"r" + std::u16string(200, u'x');
        for (char c : std::to_string(i)) name += char16_t(c);
        records.push_back({name, text_like(4096, std::uint32_t(i + 1)) + std::to_string(i), std::nullopt});
    }
    std::string data = dir / "data.bin";
    support::write_file(data, support::attached_data(
                                  support::zstd_cli_compress(support::record_bytes(records), {"--no-check", "-1"})));
    ASSERT_GT(support::read_file(data).size(), std::size_t(1) << 20);

    Child c = start_satchel({"list", data});
    char first;
    ASSERT_EQ(::read(c.out, &first, 1), 1) << "list has begun";
    ASSERT_EQ(::truncate(data.c_str(), 4096), 0);
    drain(c.out);
    std::string err = read_all(c.err);
    int status = 0;
    ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
    ::close(c.out);
    ::close(c.err);
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, "satchel list: '" + data + "': the file was cut short while it was read\n");
}

// A FIFO given as the file is refused at once: nothing opens it and waits
// for a writer.
TEST(InspectBounds, AFifoIsRefusedAtOnce) {
    support::ScratchDir dir("list-fifo");
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", fifo}, {"list", "--json", fifo}, {"verify", fifo}, {"extract", fifo, dir / "out"}}) {
        SCOPED_TRACE(args[0]);
        support::RunOptions o;
        o.timeout_s = 10;
        support::Result r = satchel_cli(args, o);
        ASSERT_FALSE(r.signaled) << "killed after its timeout: it waited on the FIFO";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "satchel " + args[0] + ": '" + fifo + "': cannot read it: not a regular file\n");
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
