// benchtool: the measuring helpers that bench/bench.py runs.
//
//   benchtool crcpass [--braid] DIR...     map every regular file below DIR and
//                                          CRC it (zlib's crc32, or the
//                                          launcher's own with --braid)
//   benchtool frame FILE OUT               find the attached data in a launcher
//                                          (or a raw attached data file), write
//                                          its Zstandard frame to OUT and print
//                                          its facts as JSON
//   benchtool drain FRAME REPS             decode FRAME REPS times through
//                                          stream_read into the copy buffer and
//                                          REPS times through a bare
//                                          ZSTD_decompressStream loop,
//                                          interleaved; seconds as JSON
//   benchtool statpass LIST                lstat every path that the file LIST
//                                          holds, one a line: the floor of a
//                                          start that looks at each file once
//   benchtool memrun [--interval-us N] -- PROGRAM ARGS...
//                                          run PROGRAM, sample its private
//                                          resident memory while it runs, and
//                                          print the peaks and the status as JSON
//
// Everything the table compares is timed by bench.py from outside the process,
// except drain, which times both loops inside this one process.
#include "buildcfg/buildcfg.h"
#include "fsutil/crc32.h"
#include "launcher/limits.h"
#include "payload/attached_data.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, for the window size
#include <zstd.h>
#include <zlib.h>

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// drain runs the stream reader over attached data built here; the rest of the
// build configuration is never read.
BuildConfig build_config = {u"", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "benchtool: %s\n", message.c_str());
    std::exit(1);
}

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A whole file, mapped read-only.
struct Mapped {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit Mapped(const char* path) {
        int fd = open(path, O_RDONLY);
        if (fd < 0) die(std::string("cannot open ") + path);
        struct stat st;
        if (fstat(fd, &st) != 0) die(std::string("cannot stat ") + path);
        size = std::size_t(st.st_size);
        if (size > 0) {
            void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) die(std::string("cannot map ") + path);
            data = static_cast<const std::uint8_t*>(p);
        }
        close(fd);
    }
    ~Mapped() {
        if (data) munmap(const_cast<std::uint8_t*>(data), size);
    }
};

// --- crcpass ------------------------------------------------------------------

bool use_braid = false;
std::uint64_t pass_files = 0, pass_bytes = 0;
std::uint32_t pass_mix = 0;

int crc_one(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
    // As the launcher checks a file: open, size, map the whole file, CRC it.
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    struct stat fs;
    if (fstat(fd, &fs) == 0 && fs.st_size > 0) {
        std::size_t size = std::size_t(fs.st_size);
        void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            std::uint32_t c = use_braid ? crc32(view, size)
                                        : std::uint32_t(crc32_z(0, static_cast<const Bytef*>(view), size));
            pass_mix ^= c;
            munmap(view, size);
            pass_bytes += size;
        }
    }
    close(fd);
    ++pass_files;
    return 0;
}

int crcpass(int argc, char** argv) {
    int i = 0;
    if (i < argc && std::strcmp(argv[i], "--braid") == 0) {
        use_braid = true;
        ++i;
    }
    if (i >= argc) die("crcpass: no directory");
    for (; i < argc; ++i)
        if (nftw(argv[i], crc_one, 64, FTW_PHYS) != 0) die(std::string("cannot walk ") + argv[i]);
    std::printf("{\"files\": %llu, \"bytes\": %llu, \"mix\": %u}\n", (unsigned long long)pass_files,
                (unsigned long long)pass_bytes, pass_mix);
    return 0;
}

// --- frame ----------------------------------------------------------------------

// The attached data inside an image: "KAY", then a frame that the library can
// measure.  The header bytes may also occur elsewhere, so every candidate is
// tried and the longest frame wins.
struct Found {
    std::size_t offset = 0;  // of the header
    std::size_t frame = 0;   // frame length
};

Found find_attached(const Mapped& image) {
    static const std::uint8_t magic[7] = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD};
    Found best;
    for (std::size_t i = 0; i + sizeof magic <= image.size; ++i) {
        const void* hit = std::memchr(image.data + i, 'K', image.size - i - sizeof magic + 1);
        if (!hit) break;
        i = std::size_t(static_cast<const std::uint8_t*>(hit) - image.data);
        if (std::memcmp(image.data + i, magic, sizeof magic) != 0) continue;
        std::size_t n = ZSTD_findFrameCompressedSize(image.data + i + 3, image.size - i - 3);
        if (!ZSTD_isError(n) && n > best.frame) best = {i, n};
    }
    if (best.frame == 0) die("no attached data found");
    return best;
}

int frame(int argc, char** argv) {
    if (argc != 2) die("frame FILE OUT");
    Mapped image(argv[0]);
    Found f = find_attached(image);
    const std::uint8_t* frame = image.data + f.offset + 3;
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, frame, f.frame) != 0) die("bad frame header");
    // The packer ends the input with 16 bytes whose middle 8 hold their own
    // offset from the header; report whether they are there.
    std::uint64_t trailer_value = 0;
    bool trailer = false;
    if (f.offset + 3 + f.frame + 16 <= image.size) {
        std::memcpy(&trailer_value, frame + f.frame + 5, 8);
        trailer = trailer_value == 3 + f.frame + 5;
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(frame, 1, f.frame, out) != f.frame || std::fclose(out) != 0)
        die(std::string("cannot write ") + argv[1]);
    std::printf("{\"image_bytes\": %zu, \"offset\": %zu, \"frame_bytes\": %zu, "
                "\"window_bytes\": %llu, \"content_size_known\": %s, \"checksum\": %s, "
                "\"trailer\": %s}\n",
                image.size, f.offset, f.frame, (unsigned long long)header.windowSize,
                header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? "false" : "true",
                header.checksumFlag ? "true" : "false", trailer ? "true" : "false");
    return 0;
}

// --- drain --------------------------------------------------------------------

std::uint8_t copy_buffer[COPY_CHUNK];

// Seconds to take content bytes through stream_read, COPY_CHUNK at a time, as
// the unpacking stage drops a matching file's contents.
double drain_reader(std::size_t content) {
    double t0 = now_s();
    open_attached_data();
    for (std::size_t left = content; left > 0;) {
        std::size_t k = left < COPY_CHUNK ? left : COPY_CHUNK;
        stream_read(copy_buffer, k);
        left -= k;
    }
    close_attached_data();
    double t = now_s() - t0;
    // Keep the copies observable.
    volatile std::uint8_t sink = copy_buffer[content % COPY_CHUNK];
    (void)sink;
    return t;
}

// Seconds for a bare decode loop into a window-sized buffer; sets *content to
// the number of bytes produced.
double drain_bare(const std::uint8_t* frame, std::size_t frame_size, std::vector<std::uint8_t>& window,
                  std::size_t* content) {
    double t0 = now_s();
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer in{frame, frame_size, 0};
    std::size_t total = 0;
    for (;;) {
        ZSTD_outBuffer out{window.data(), window.size(), 0};
        std::size_t r = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(r)) die(std::string("decode: ") + ZSTD_getErrorName(r));
        total += out.pos;
        if (r == 0) break;
        if (out.pos == 0 && in.pos == in.size) die("decode: truncated frame");
    }
    ZSTD_freeDStream(d);
    double t = now_s() - t0;
    volatile std::uint8_t sink = window[total % window.size()];
    (void)sink;
    *content = total;
    return t;
}

int drain(int argc, char** argv) {
    if (argc != 2) die("drain FRAME REPS");
    int reps = std::atoi(argv[1]);
    if (reps < 1) die("drain: REPS must be at least 1");
    // The attached data as a launcher carries it: header, frame, 16 bytes.
    Mapped file(argv[0]);
    std::vector<std::uint8_t> attached(3 + file.size + 16, 0);
    std::memcpy(attached.data(), "KAY", 3);
    std::memcpy(attached.data() + 3, file.data, file.size);
    std::uint64_t self = 3 + file.size + 5;
    std::memcpy(attached.data() + 3 + file.size + 5, &self, 8);
    build_config.attached_data = attached.data();
    build_config.input_length = file.size + 16;

    std::vector<std::uint8_t> window(STREAM_WINDOW);
    std::size_t content = 0;
    drain_bare(attached.data() + 3, file.size, window, &content);  // warms up, counts
    std::vector<double> reader, bare;
    for (int i = 0; i < reps; ++i) {
        std::size_t n = 0;
        // Alternate which loop goes first, so neither always runs on a warmer machine.
        if (i % 2 == 0) {
            reader.push_back(drain_reader(content));
            bare.push_back(drain_bare(attached.data() + 3, file.size, window, &n));
        } else {
            bare.push_back(drain_bare(attached.data() + 3, file.size, window, &n));
            reader.push_back(drain_reader(content));
        }
        if (n != content) die("drain: the frame decoded to different lengths");
    }
    auto list = [](const std::vector<double>& v) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
        return s + "]";
    };
    std::printf("{\"content_bytes\": %zu, \"reader_s\": %s, \"bare_s\": %s}\n", content,
                list(reader).c_str(), list(bare).c_str());
    return 0;
}

// --- memrun -------------------------------------------------------------------

// kB value of one "Name:   N kB" line of /proc/PID/status, or -1.
long status_kib(const std::string& text, const char* name) {
    std::size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + std::strlen(name), nullptr, 10);
}

int memrun(int argc, char** argv) {
    long interval_us = 200;
    int i = 0;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--interval-us") == 0 && i + 1 < argc) interval_us = std::atol(argv[++i]);
    if (i >= argc - 1) die("memrun [--interval-us N] -- PROGRAM ARGS...");
    char** child_argv = argv + i + 1;

    pid_t pid;
    double t0 = now_s();
    if (posix_spawn(&pid, child_argv[0], nullptr, nullptr, child_argv, environ) != 0)
        die(std::string("cannot start ") + child_argv[0]);
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    long anon_peak = 0, hwm = 0, samples = 0;
    int status = 0;
    struct rusage usage;
    std::string text;
    for (;;) {
        pid_t r = wait4(pid, &status, WNOHANG, &usage);
        if (r == pid) break;
        if (r < 0) die("wait4 failed");
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer - 1);
            close(fd);
            if (n > 0) {
                text.assign(buffer, std::size_t(n));
                long anon = status_kib(text, "RssAnon:");
                long h = status_kib(text, "VmHWM:");
                if (anon > anon_peak) anon_peak = anon;
                if (h > hwm) hwm = h;
                ++samples;
            }
        }
        usleep(useconds_t(interval_us));
    }
    double wall = now_s() - t0;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("{\"status\": %d, \"wall_s\": %.6f, \"anon_peak_kib\": %ld, \"hwm_kib\": %ld, "
                "\"maxrss_kib\": %ld, \"samples\": %ld}\n",
                code, wall, anon_peak, hwm, long(usage.ru_maxrss), samples);
    return 0;
}

// --- statpass -----------------------------------------------------------------

int statpass(int argc, char** argv) {
    if (argc != 1) die("usage: benchtool statpass LIST");
    FILE* in = std::fopen(argv[0], "r");
    if (!in) die(std::string("cannot read ") + argv[0]);
    std::vector<std::string> paths;
    char line[8192];
    while (std::fgets(line, sizeof line, in)) {
        std::size_t n = std::strlen(line);
        if (n && line[n - 1] == '\n') line[--n] = 0;
        if (n) paths.emplace_back(line);
    }
    std::fclose(in);
    std::uint64_t files = 0, bytes = 0;
    for (const std::string& p : paths) {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ++files;
            bytes += std::uint64_t(st.st_size);
        }
    }
    std::printf("{\"files\": %llu, \"bytes\": %llu}\n", (unsigned long long)files, (unsigned long long)bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: benchtool crcpass|frame|drain|memrun|statpass ...");
    std::string command = argv[1];
    if (command == "crcpass") return crcpass(argc - 2, argv + 2);
    if (command == "frame") return frame(argc - 2, argv + 2);
    if (command == "drain") return drain(argc - 2, argv + 2);
    if (command == "memrun") return memrun(argc - 2, argv + 2);
    if (command == "statpass") return statpass(argc - 2, argv + 2);
    die("unknown command " + command);
}
