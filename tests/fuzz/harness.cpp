// harness.cpp: the launcher core for linux-x64, run in this process around
// arbitrary attached data, up to the launch of its child.
//
// Each input is the whole attached data (header, frame, trailing bytes).  It
// is run into an empty target directory on a real file system (a memory file
// system when there is one), and when that run reaches the child it is run
// once more over the files it left (the warm start); the last check of an
// input removes the directory.  Between runs the core starts as a new process
// would: no child path, no directories known.  A run ends in one of
// four ways, all caught here:
//   launch   the run sequence called launch_child (the child is not started)
//   exit     platform::exit, with what the launcher printed before it
//   abort    platform::abort, at a limit
//   budget   the decompressor has produced more than DECODE_BUDGET bytes, or
//            the run asks for a directory or a file after CALL_BUDGET of them;
//            the harness stops the run (not a finding: huge contents, deep
//            trees and long record lists only cost time)
//
// The linker's --wrap hands these calls to the harness (see CMakeLists.txt):
// the ends of a run, the opens, writes and directory creations (refused and
// reported when they lie outside the target directory), the messages, and
// every call of the decompressor, whose output is kept.  From that output
// the harness parses the record sequence itself and checks the ending
// against it: which message, which status, which files are on disk with
// which contents, which paths were checked in which order.  Anything else
// (a crash, a sanitizer report, an unexpected ending, a stray file, a path
// outside the target directory) aborts the process, so libFuzzer keeps the
// input.
#include "buildcfg/buildcfg.h"
#include "fsutil/directories.h"
#include "launcher/launcher.h"
#include "payload/attached_data.h"
#include "payload/unpack.h"
#include "platform/posix/posix_internal.h"
#include "dirspec/spec.h"

#include <sanitizer/asan_interface.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDStream_advanced
#include <zstd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

BuildConfig build_config = {nullptr, u"SORVAN", u"SORVAN Studio Setup", u"1.43.2.0",
                            u"1.43.2.0", u"1.43.2.0", nullptr, 0};

namespace {

constexpr std::size_t DECODE_BUDGET = std::size_t(2) << 20;
// Directory creations and opens a run may ask for.  Each costs a run some
// ten system calls to make, check and remove what it names, and one name of
// 1,023 units holds up to 511 levels: the 3% of inputs with trees deeper than
// 32 levels took over half of the fuzzer's time, and those with 20 records
// or more another seventh.  64 calls are a tree of some 30 levels, or some
// 30 records' files (with 128 the fuzzer ran a fifth fewer inputs a second).
// The fuzz build shrinks the lists of directories that the core and the
// posix layer keep (see CMakeLists.txt), so that runs within the budget
// still fill them.
constexpr int CALL_BUDGET = 64;

enum class Ending { Launch, Exit, Abort, Budget };
const char* ending_name(Ending e) {
    switch (e) {
        case Ending::Launch: return "launch";
        case Ending::Exit: return "exit";
        case Ending::Abort: return "abort";
        case Ending::Budget: return "budget";
    }
    return "?";
}

// Thrown by the wrapped ends of a run and caught by run_once.
struct RunEnded {
    Ending ending;
    int status;
};

// A list of strings that keep their buffers from run to run, sorted and
// searched in place.
template <typename String>
class KeptList {
public:
    using View = std::basic_string_view<typename String::value_type>;
    void clear() { count_ = 0; }
    String& add() {
        if (count_ == items_.size()) items_.emplace_back();
        return items_[count_++];
    }
    std::size_t size() const { return count_; }
    const String& operator[](std::size_t i) const { return items_[i]; }
    const String& back() const { return items_[count_ - 1]; }
    String* begin() { return items_.data(); }
    String* end() { return items_.data() + count_; }
    // Sorted, each string once.
    void sort_unique() {
        std::sort(begin(), end());
        count_ = std::size_t(std::unique(begin(), end()) - begin());
    }
    bool contains(View s) const {
        return std::binary_search(items_.data(), items_.data() + count_, s,
                                  [](View x, View y) { return x < y; });
    }

private:
    std::vector<String> items_;
    std::size_t count_ = 0;
};
using PathList = KeptList<std::u16string>;
using StringList = KeptList<std::string>;

// What one run did, as the wrapped calls saw it.
struct Trace {
    std::string out;                      // standard output
    std::string err;                      // standard error
    std::string decoded;                  // every byte the decompressor produced, in order
    bool last_decode_error = false;       // the last decompressor call failed
    bool last_decode_input_left = false;  // the last call left input unconsumed
    PathList checked;                     // paths opened to compare checksums, in order
    std::u16string last_write_open;       // path of the last open for writing
    bool last_write_open_failed = false;
    bool write_failed = false;            // a write, or the close that names a written file, failed
    std::size_t write_opens = 0;          // opens for writing
    int calls = 0;                        // directory creations and opens
    std::vector<platform::Handle> open_files;     // opened and not yet closed
    std::vector<platform::Handle> writing_files;  // ... of them, opened for writing

    // Empty again, as a new run starts, with the buffers kept: a run costs
    // little more than the allocations that a fresh trace would make.
    void reset() {
        out.clear();
        err.clear();
        decoded.clear();
        last_decode_error = last_decode_input_left = false;
        checked.clear();
        last_write_open.clear();
        last_write_open_failed = write_failed = false;
        write_opens = 0;
        calls = 0;
        open_files.clear();
        writing_files.clear();
    }
};

// Takes h out of a list of handles; false when it was not there.
bool take_out(std::vector<platform::Handle>& list, platform::Handle h) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i] == h) {
            list[i] = list.back();
            list.pop_back();
            return true;
        }
    return false;
}

Trace trace;
std::string scratch_root;    // native; {HOME} and the parent of every target directory
std::string target_native;   // this input's target directory, native
std::u16string target_core;  // the same in the core's form ('\' separators)
bool verbose = false;
// Set while the core runs.  The mutator calls the decompressor too, and the
// linker's --wrap hands its calls to the wrappers below as well: they only
// trace the core's own.
bool in_run = false;
// The decompressor of the last run, released when the core asks for a new
// one (the core may end without releasing it).  A new one for each run, as
// each launcher has: a reset one is not the same as new (after a frame that
// ended short, libzstd 1.5.4 can take a damaged frame for a whole one).  Its
// buffers come from the blocks below, so that a new one costs no new mapping.
ZSTD_DStream* kept_stream = nullptr;
// Likewise the stream window the core allocates for each run: one block of
// exactly its size, lent to the run and poisoned while it is not, so that
// AddressSanitizer still sees a read past its end or after its release.
std::uint8_t* kept_window = nullptr;

// The kept decompressor's own buffers, which it frees and makes again
// whenever a frame's window needs more room or much less: freed blocks are
// kept, poisoned, and lent again to a request they can hold, with the part
// past the request still poisoned.  (Each block of the window's size would
// otherwise be a new mapping to fault in and poison, on most inputs.)
struct Block {
    std::uint8_t* p = nullptr;
    std::size_t capacity = 0;
    std::size_t lent = 0;  // bytes lent now; 0 when free
};
Block zstd_blocks[4];

void* zstd_alloc(void*, std::size_t size) {
    if (size == 0) size = 1;
    Block* use = nullptr;  // the smallest free block that holds size
    for (Block& b : zstd_blocks)
        if (b.p && !b.lent && b.capacity >= size && (!use || b.capacity < use->capacity)) use = &b;
    if (!use) {
        // A new block: in an empty place, else in place of the smallest free one.
        for (Block& b : zstd_blocks)
            if (!b.p) {
                use = &b;
                break;
            }
        if (!use)
            for (Block& b : zstd_blocks)
                if (!b.lent && (!use || b.capacity < use->capacity)) use = &b;
        if (!use) return std::malloc(size);  // all of them lent
        if (use->p) {
            ASAN_UNPOISON_MEMORY_REGION(use->p, use->capacity);
            std::free(use->p);
        }
        use->p = static_cast<std::uint8_t*>(std::malloc(size));
        if (!use->p) return nullptr;
        use->capacity = size;
    }
    use->lent = size;
    ASAN_UNPOISON_MEMORY_REGION(use->p, size);
    return use->p;
}

void zstd_free(void*, void* block) {
    if (!block) return;
    for (Block& b : zstd_blocks)
        if (b.p == block) {
            ASAN_POISON_MEMORY_REGION(b.p, b.lent);  // the rest was never lent
            b.lent = 0;
            return;
        }
    std::free(block);
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "\n==== satchel fuzz finding: %s\n", what.c_str());
    std::fprintf(stderr, "target directory: %s\nstdout: [%s]\nstderr: [%s]\ndecoded bytes: %zu\n",
                 target_native.c_str(), trace.out.c_str(), trace.err.c_str(),
                 trace.decoded.size());
    std::abort();
}

// An absolute native path with "." and ".." resolved by its text alone, which
// is what the kernel does below the scratch root: nothing there is a link.
// Into out, whose buffer is kept.
void lexically_normal(const std::string& path, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < path.size();) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::size_t length = i - start;
        if (length == 0 || (length == 1 && path[start] == '.')) continue;
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') {
            out->resize(out->empty() ? 0 : out->rfind('/'));
            continue;
        }
        *out += '/';
        out->append(path, start, length);
    }
    if (out->empty()) *out = "/";
}

// The levels of the target directory in the core's form, as views of target_core.
std::vector<std::u16string_view> target_levels;

// Where a path of the core leads, compared with the target directory level
// by level: -1 outside it, 0 a directory above it, 1 the target directory
// itself, 2 inside it.  The posix layer turns '\' into '/', so both separate levels;
// "." and ".." resolve by the text alone, which is what the kernel does below
// the scratch root: nothing there is a link.  (The same as lexically_normal
// over the native path, without converting it: the harness looks at every
// path the core opens, and conversions cost more than the opens.  Its reads
// are not checked by AddressSanitizer, which would check every unit: the
// posix layer reads each path to its end right after, checked.)
__attribute__((no_sanitize("address"))) int where_is(const char16* path) {
    if (path[0] != u'\\' && path[0] != u'/') return -1;
    // The usual case, without a list of levels: the target directory's path
    // and then no ".." level.  Below it once a level other than "." is seen;
    // from then on only the dots need a look.
    std::size_t t = 0;  // units the same as the target directory's (a shorter path stops at its end)
    while (t < target_core.size() && path[t] == target_core[t]) ++t;
    if (t == target_core.size() && (path[t] == 0 || path[t] == u'\\' || path[t] == u'/')) {
        auto sep = [](char16 c) { return c == u'\\' || c == u'/'; };
        bool below = false;
        bool dotdot = false;
        // q[-1] is always there: the rest starts with a separator.
        for (const char16* q = path + target_core.size(); *q && !dotdot; ++q) {
            if (*q != u'.') {
                if (!below && !sep(*q)) below = true;
                continue;
            }
            if (!sep(q[-1])) {  // a dot inside a name
                below = true;
                continue;
            }
            if (sep(q[1]) || q[1] == 0) continue;  // a "." level
            dotdot = q[1] == u'.' && (sep(q[2]) || q[2] == 0);
            below = true;  // "..x", "...": a name
        }
        if (!dotdot) return below ? 2 : 1;
    }
    static std::vector<std::u16string_view> levels;
    levels.clear();
    const char16* p = path;
    while (*p) {
        while (*p == u'\\' || *p == u'/') ++p;
        const char16* start = p;
        while (*p && *p != u'\\' && *p != u'/') ++p;
        std::u16string_view level(start, std::size_t(p - start));
        if (level == u"..") {
            if (!levels.empty()) levels.pop_back();
        } else if (!level.empty() && level != u".") {
            levels.push_back(level);
        }
    }
    std::size_t common = std::min(levels.size(), target_levels.size());
    for (std::size_t i = 0; i < common; ++i)
        if (levels[i] != target_levels[i]) return -1;
    return levels.size() < target_levels.size() ? 0 : levels.size() == target_levels.size() ? 1 : 2;
}

// Every file the launcher opens or creates must lie in the target directory.
// The check comes before the call: nothing outside is ever touched.
void require_inside(const char16* path, const char* what) {
    if (where_is(path) < 1)
        finding(std::string(what) + " outside the target directory: " + posix::to_native_path(path));
}

std::string utf8(const std::u16string& s) { return posix::to_utf8(s.c_str()); }

// One more directory creation or open; the run ends when its budget is spent.
void spend_call() {
    if (trace.calls == CALL_BUDGET) throw RunEnded{Ending::Budget, 0};
    ++trace.calls;
}

}  // namespace

// ------------------------------------------------------------------ wrapped calls
using platform::Handle;

extern "C" {
Handle __real__ZN8platform11CreateFileWEPKDsjjjj(const char16*, std::uint32_t, std::uint32_t,
                                                 std::uint32_t, std::uint32_t);
bool __real__ZN8platform16CreateDirectoryWEPKDs(const char16*);
bool __real__ZN8platform11CloseHandleEPv(Handle);
bool __real__ZN8platform9WriteFileEPvPKvjPj(Handle, const void*, std::uint32_t, std::uint32_t*);
std::size_t __real_ZSTD_decompressStream(ZSTD_DStream*, ZSTD_outBuffer*, ZSTD_inBuffer*);
ZSTD_DStream* __real_ZSTD_createDStream();
void* __real__ZN8platform6mallocEm(std::size_t);
void __real__ZN8platform4freeEPv(void*);
std::size_t __real_ZSTD_freeDStream(ZSTD_DStream*);

[[noreturn]] void __wrap__ZN8platform4exitEi(int status) { throw RunEnded{Ending::Exit, status}; }
[[noreturn]] void __wrap__ZN8platform5abortEv() { throw RunEnded{Ending::Abort, 0}; }
std::uint32_t __wrap__Z12launch_childv() { throw RunEnded{Ending::Launch, 0}; }

// No signal thread: the fuzzer keeps its own handling of SIGINT and SIGTERM.
bool __wrap__ZN8platform21SetConsoleCtrlHandlerEPFijEb(int (*)(std::uint32_t), bool) { return true; }

int __wrap__ZN8platform4putsEPKc(const char* text) {
    trace.out += text;
    trace.out += '\n';
    return 1;
}

int __wrap__ZN8platform14fprintf_stderrEPKcz(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
#pragma GCC diagnostic pop
    va_end(args);
    trace.err += buffer;
    return n;
}

int __wrap__ZN8platform17fprintf_stderr_lsEPKcPKDs(const char* format, const char16* value) {
    std::string f = format;
    std::size_t at = f.find("%ls");
    if (at != std::string::npos) f.replace(at, 3, posix::to_utf8(value));
    trace.err += f;
    return int(f.size());
}

Handle __wrap__ZN8platform11CreateFileWEPKDsjjjj(const char16* path, std::uint32_t access,
                                                std::uint32_t share, std::uint32_t disposition,
                                                std::uint32_t attributes) {
    require_inside(path, "open");
    spend_call();
    bool writing = (access & platform::GENERIC_WRITE) != 0;
    if (!writing) trace.checked.add().assign(path);
    Handle h = __real__ZN8platform11CreateFileWEPKDsjjjj(path, access, share, disposition, attributes);
    if (writing) {
        ++trace.write_opens;
        trace.last_write_open = path;
        trace.last_write_open_failed = h == platform::INVALID_HANDLE_VALUE;
    }
    if (h != platform::INVALID_HANDLE_VALUE) trace.open_files.push_back(h);
    if (h != platform::INVALID_HANDLE_VALUE && writing) trace.writing_files.push_back(h);
    return h;
}

bool __wrap__ZN8platform16CreateDirectoryWEPKDs(const char16* path) {
    // The walk upwards may confirm the directories above the target
    // directory; it must never create anything beside them.
    if (where_is(path) < 0)
        finding("directory created outside the target directory: " + posix::to_native_path(path));
    spend_call();
    return __real__ZN8platform16CreateDirectoryWEPKDs(path);
}

bool __wrap__ZN8platform11CloseHandleEPv(Handle h) {
    take_out(trace.open_files, h);
    // A written file may take its name only when closed (the posix layer
    // names it then), and that can fail like a write.
    bool writing = take_out(trace.writing_files, h);
    bool ok = __real__ZN8platform11CloseHandleEPv(h);
    if (!ok && writing) trace.write_failed = true;
    return ok;
}

bool __wrap__ZN8platform9WriteFileEPvPKvjPj(Handle file, const void* data, std::uint32_t size,
                                            std::uint32_t* written) {
    bool ok = __real__ZN8platform9WriteFileEPvPKvjPj(file, data, size, written);
    if (!ok) trace.write_failed = true;
    return ok;
}

void* __wrap__ZN8platform6mallocEm(std::size_t size) {
    if (!in_run || size != STREAM_WINDOW) return __real__ZN8platform6mallocEm(size);
    if (!kept_window) kept_window = new std::uint8_t[STREAM_WINDOW];
    ASAN_UNPOISON_MEMORY_REGION(kept_window, STREAM_WINDOW);
    return kept_window;
}

void __wrap__ZN8platform4freeEPv(void* block) {
    if (block && block == kept_window)
        ASAN_POISON_MEMORY_REGION(kept_window, STREAM_WINDOW);
    else
        __real__ZN8platform4freeEPv(block);
}

ZSTD_DStream* __wrap_ZSTD_createDStream() {
    if (!in_run) return __real_ZSTD_createDStream();
    if (kept_stream) __real_ZSTD_freeDStream(kept_stream);
    kept_stream = ZSTD_createDStream_advanced({zstd_alloc, zstd_free, nullptr});
    return kept_stream;
}

std::size_t __wrap_ZSTD_freeDStream(ZSTD_DStream* stream) {
    if (stream == kept_stream) return 0;
    return __real_ZSTD_freeDStream(stream);
}

std::size_t __wrap_ZSTD_decompressStream(ZSTD_DStream* stream, ZSTD_outBuffer* out, ZSTD_inBuffer* in) {
    if (!in_run) return __real_ZSTD_decompressStream(stream, out, in);
    if (trace.decoded.size() > DECODE_BUDGET) throw RunEnded{Ending::Budget, 0};
    std::size_t before = out->pos;
    std::size_t result = __real_ZSTD_decompressStream(stream, out, in);
    trace.last_decode_error = ZSTD_isError(result);
    trace.last_decode_input_left = in->pos < in->size;
    // Output of a failed call never reaches the launcher: it ends at once.
    if (!trace.last_decode_error)
        trace.decoded.append(static_cast<const char*>(out->dst) + before, out->pos - before);
    return result;
}
}  // extern "C"

namespace {

// ------------------------------------------------------------------ the record model
// The decoded bytes parsed by the layout of a file record, independently of
// the launcher's own reader.
struct Record {
    std::u16string_view name;  // in the model's own buffer
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::size_t contents_at = 0;
    bool header_complete = false;  // name, size and crc were all there
    bool complete = false;         // ... and all of the contents
};

enum class Stop { End, Short, NameLimit, PathLimit, BadName };
const char* stop_name(Stop s) {
    switch (s) {
        case Stop::End: return "end record";
        case Stop::Short: return "decoded bytes ran out";
        case Stop::NameLimit: return "name of 1024 units";
        case Stop::PathLimit: return "target path too long";
        case Stop::BadName: return "name leaving the target directory";
    }
    return "?";
}

struct Model {
    std::vector<Record> records;  // every record whose name was read
    Stop stop = Stop::Short;
    std::u16string names;         // the units of every name, one after another
};

// A name that could lead out of the target directory: a ".." component
// (either separator counts), a leading separator, or a drive designator.
bool leaves_target(std::u16string_view name) {
    if (name[0] == u'\\' || name[0] == u'/') return true;
    if (name.size() >= 2 && name[1] == u':') return true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == u'\\' || name[i] == u'/') {
            if (i - start == 2 && name[start] == u'.' && name[start + 1] == u'.') return true;
            start = i + 1;
        }
    }
    return false;
}

// Into m, whose buffers are kept from run to run.
void parse(const std::string& d, Model& m) {
    m.records.clear();
    m.stop = Stop::Short;
    // Room for every unit of the decoded bytes: the names' views stay valid.
    m.names.clear();
    m.names.reserve(d.size() / 2 + 1);
    std::size_t pos = 0;
    auto take = [&](std::size_t n, std::uint64_t* value) {
        if (d.size() - pos < n) return false;
        std::uint64_t v = 0;
        for (std::size_t i = n; i > 0; --i) v = v << 8 | static_cast<unsigned char>(d[pos + i - 1]);
        pos += n;
        *value = v;
        return true;
    };
    for (;;) {
        Record r;
        std::size_t name_at = m.names.size();
        for (;;) {
            std::uint64_t unit;
            if (!take(2, &unit)) return;  // Short
            if (unit == 0) break;
            if (m.names.size() - name_at == NAME_CHARS - 1) {
                m.stop = Stop::NameLimit;
                return;
            }
            m.names += char16(unit);
        }
        r.name = std::u16string_view(m.names).substr(name_at);
        if (r.name.empty()) {
            m.stop = Stop::End;
            return;
        }
        if (leaves_target(r.name)) {
            m.stop = Stop::BadName;
            return;
        }
        if (target_core.size() + 1 + r.name.size() + 1 > PATH_CHARS) {
            m.stop = Stop::PathLimit;
            return;
        }
        m.records.push_back(r);
        Record& rec = m.records.back();
        std::uint64_t size, crc;
        if (!take(8, &size) || !take(4, &crc)) return;
        rec.size = size;
        rec.crc = std::uint32_t(crc);
        rec.header_complete = true;
        rec.contents_at = pos;
        if (d.size() - pos < size) return;
        pos += std::size_t(size);
        rec.complete = true;
    }
}

std::u16string target_path_of(const Record& r) { return std::u16string(target_core).append(u"\\").append(r.name); }

// path == target_path_of(r), without making it.
bool is_target_path_of(std::u16string_view path, const Record& r) {
    std::size_t t = target_core.size();
    return path.size() == t + 1 + r.name.size() && path.compare(0, t, target_core) == 0 && path[t] == u'\\' &&
           path.compare(t + 1, std::u16string::npos, r.name) == 0;
}

// The checksum the launcher compares: 0 for no usable file, else the CRC-32
// with 1 in place of 0.
std::uint32_t file_checksum(const std::string& contents, bool exists) {
    if (!exists || contents.empty()) return 0;
    std::uint32_t c = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(contents.data()),
                                            uInt(contents.size())));
    return c == 0 ? 1 : c;
}

// The directory part of a path below the scratch root.
std::string_view directory_of(const std::string& path) { return std::string_view(path).substr(0, path.rfind('/')); }

// Where a call on path starts: the descriptor the posix layer holds for its
// directory, with *name its last level, so that the kernel looks up one name
// rather than every level of the path; else AT_FDCWD and the whole path.
int directory_at(const std::string& path, const char** name) {
    int at = posix::held_directory(directory_of(path));
    *name = at < 0 ? path.c_str() : path.c_str() + path.rfind('/') + 1;
    return at < 0 ? AT_FDCWD : at;
}

// The whole of a regular file; false when path is no regular file.
bool read_whole(const std::string& path, std::string* out) {
    const char* name;
    int at = directory_at(path, &name);
    int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    // Read until a read comes back short, the end of a regular file; a
    // directory fails its first read.  Only an empty result needs a look at
    // what was opened.
    static std::vector<char> buffer(65536);
    std::size_t got = 0;
    bool ok = true;
    for (;;) {
        if (got == buffer.size()) buffer.resize(2 * got);
        ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0) ok = false;
        if (n <= 0) break;
        got += std::size_t(n);
        if (got < buffer.size()) break;
    }
    struct stat st;
    if (ok && got == 0) ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    out->assign(buffer.data(), got);
    ::close(fd);
    return ok;
}

// Calls visit(path, is_directory) for every entry below the directory
// `dir` (its descriptor; `path` its path, which the walk extends and gives
// back as it was), a directory before what it holds; with remove, also
// removes each entry after its visit.  (getdents64 into a buffer on the
// stack: opendir allocates 32 KiB per directory, which under
// AddressSanitizer costs more than the listing.)
//
// A listing that leaves room for another entry of the longest name is taken
// as the whole directory (the kernel fills the buffer while entries remain),
// which saves the call that would return nothing; a removal that then finds
// the directory not empty lists it again, call by call, and visits what the
// first listing missed.
template <typename Visit>
void walk_at(int dir, std::string& path, bool remove, const Visit& visit, bool thorough = false) {
    alignas(8) char buffer[4096];
    constexpr long ENTRY_MAX = 24 + 256;  // a dirent64 with a name of NAME_MAX bytes
    for (bool more = true; more;) {
        long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) break;
        more = thorough || got > long(sizeof buffer) - ENTRY_MAX;
        for (long at = 0; at < got;) {
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* e = reinterpret_cast<const Entry*>(buffer + at);
            at += e->reclen;
            if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
            std::size_t base = path.size();
            path += '/';
            path += e->name;
            bool is_dir = e->type == DT_DIR;
            if (e->type == DT_UNKNOWN) {
                struct stat st;
                is_dir = ::fstatat(dir, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            visit(path, is_dir);
            if (is_dir) {
                int sub = ::openat(dir, e->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (sub >= 0) {
                    walk_at(sub, path, remove, visit);
                    ::close(sub);
                }
            }
            if (remove && ::unlinkat(dir, e->name, is_dir ? AT_REMOVEDIR : 0) != 0 && is_dir && errno == ENOTEMPTY) {
                int sub = ::openat(dir, e->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
                if (sub >= 0) {
                    walk_at(sub, path, remove, visit, true);
                    ::close(sub);
                }
                ::unlinkat(dir, e->name, AT_REMOVEDIR);
            }
            path.resize(base);
        }
    }
}

template <typename Visit>
void walk(const std::string& dir, bool remove, const Visit& visit, bool thorough = false) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    static std::string path;  // its buffer kept
    path = dir;
    walk_at(fd, path, remove, visit, thorough);
    ::close(fd);
}

// The longest path below the target directory that the last check removes
// by name rather than by a walk.
constexpr std::size_t NAMED_REMOVAL_MAX = 256;

// Set once this input's target directory has been removed, or was never made.
bool target_gone = false;

// The target directory and everything in it gone.
void remove_target() {
    posix::forget_directories_below(target_native);
    if (!target_gone && ::rmdir(target_native.c_str()) != 0 && errno != ENOENT) {
        walk(target_native, true, [](const std::string&, bool) {});
        ::rmdir(target_native.c_str());
    }
    target_gone = true;
}

// What a check looks at: the contents of the records' files; the whole tree
// (nothing else there), which the last check of an input empties as it goes.
// A cold run that the warm one follows leaves the tree to the warm run's
// check (the warm run removes nothing), and a warm run that wrote nothing
// changed no contents.
struct Scope {
    bool contents;
    bool tree;
};

// out = lexically_normal(target_native + "/" + the record's name, native).
void native_path_of(const Record& r, std::string* out) {
    static std::u16string name;
    static std::string raw;
    name.assign(r.name);
    posix::to_native_path(name.c_str(), &raw);
    raw.insert(0, 1, '/');
    raw.insert(0, target_native);
    lexically_normal(raw, out);
}

// The target directory after a run in which the first `processed` records of
// the model were handled, the last of them perhaps only in part.
void check_files(const Model& m, const std::string& decoded, std::size_t processed, bool last_partial,
                 Scope scope) {
    // Each file path with the last record written to it, sorted by path; a
    // path whose last level is empty or "." ("a\", "a\.") never opens as a
    // file: its check gives 0 and its open for writing fails, so such a
    // record changes no file (the walk may still make its directory).
    struct File {
        std::string path;  // normalised
        std::size_t record;
    };
    static std::vector<File> files;
    static std::size_t file_count;
    static StringList not_files;
    file_count = 0;
    not_files.clear();
    for (std::size_t i = 0; i < processed; ++i) {
        const std::u16string_view name = m.records[i].name;
        std::size_t cut = name.find_last_of(u"\\/");
        std::size_t leaf = cut == std::u16string_view::npos ? 0 : cut + 1;
        bool no_file = leaf == name.size() || (leaf + 1 == name.size() && name[leaf] == u'.');
        if (no_file) {
            native_path_of(m.records[i], &not_files.add());
            continue;
        }
        if (file_count == files.size()) files.emplace_back();
        native_path_of(m.records[i], &files[file_count].path);
        files[file_count++].record = i;
    }
    // By path, and for each path the last record only.
    std::sort(files.begin(), files.begin() + long(file_count), [](const File& x, const File& y) {
        return x.path < y.path || (x.path == y.path && x.record < y.record);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < file_count; ++i) {
        if (kept > 0 && files[kept - 1].path == files[i].path)
            --kept;  // a later record for the same path
        if (kept != i) std::swap(files[kept], files[i]);
        ++kept;
    }
    file_count = kept;
    const File* first = files.data();
    const File* last = files.data() + file_count;
    struct ByPath {
        bool operator()(const File& x, std::string_view y) const { return std::string_view(x.path) < y; }
        bool operator()(std::string_view x, const File& y) const { return x < std::string_view(y.path); }
    };
    auto is_file = [&](std::string_view p) { return std::binary_search(first, last, p, ByPath{}); };

    // A run that ends before its first file or directory never makes the
    // target directory, and then nothing below it is looked for, file by
    // file, nor taken down.  (The layer holds the target directory once the
    // run has made anything in it.)
    struct stat st;
    bool target_made = posix::held_directory(target_native) >= 0 || ::lstat(target_native.c_str(), &st) == 0;
    static std::string contents;  // its buffer kept, as the decoded bytes'
    for (const File* f = first; scope.contents && f != last; ++f) {
        if (last_partial && f->record + 1 == processed) continue;
        const Record& r = m.records[f->record];
        bool exists = target_made && read_whole(f->path, &contents);
        if (!exists) contents.clear();
        bool written = exists && contents.size() == r.size &&
                       contents.compare(0, std::string::npos, decoded, r.contents_at, std::size_t(r.size)) == 0;
        if (!written && file_checksum(contents, exists) != r.crc)
            finding("file neither written from its record nor kept by its checksum: " + f->path);
    }
    if (!scope.tree) return;
    if (!target_made) {
        posix::forget_directories_below(target_native);
        target_gone = true;
        return;
    }
    // Nothing but the records' files and the directories above them: a
    // directory may stand at each named path (a name that ends in a
    // separator has its own path made a directory by the walk before its
    // open fails) and at every level above it, up to the target directory.
    static StringList dirs;
    dirs.clear();
    auto add_levels = [&](const std::string& path) {
        for (std::size_t cut = path.size(); cut > target_native.size(); cut = path.rfind('/', cut - 1))
            dirs.add().assign(path, 0, cut);
    };
    for (const std::string& path : not_files) add_levels(path);
    for (const File* f = first; f != last; ++f) add_levels(f->path);
    dirs.sort_unique();
    // Then the tree is taken down by the names it may hold: the files, then
    // the directories, each before the one above it (in reverse order, a
    // path comes before its prefixes), except where a file was or where
    // nothing could be.  Anything else there, or an entry of the other kind,
    // keeps its directory and so the target directory from going: only then
    // is the tree listed, which finds it.
    //
    // Each removal is made relative to the descriptor the layer holds for
    // its directory, so that it looks up one name rather than every level of
    // the path.  A directory's own descriptor is let go just before its
    // removal, and the rest after them all, as a process's end would: a
    // directory whose descriptor is held stays in the kernel's cache after
    // its removal, and each removal above it goes over it again.  A long
    // tree whose directories the layer does not all hold (it holds so many)
    // is listed and taken down level by level at once: by their paths, each
    // removal would go over every level again.
    auto visit = [&](const std::string& p, bool is_dir) {
        bool expected = is_dir ? dirs.contains(p) : is_file(p);
        if (!expected) finding("stray entry in the target directory: " + p);
    };
    auto remove = [&](const std::string& p, bool is_dir) {
        const char* name;
        int at = directory_at(p, &name);
        return ::unlinkat(at, name, is_dir ? AT_REMOVEDIR : 0);
    };
    std::size_t longest = 0;
    for (const std::string& d : dirs) longest = std::max(longest, d.size());
    bool listed = false;
    if (longest > target_native.size() + NAMED_REMOVAL_MAX) {
        for (const std::string* d = dirs.begin(); d != dirs.end() && !listed; ++d)
            listed = posix::held_directory(directory_of(*d)) < 0;
        for (const File* f = first; f != last && !listed; ++f)
            listed = posix::held_directory(directory_of(f->path)) < 0;
    }
    if (!listed) {
        static std::vector<std::string_view> no_directory;  // sorted, as the files are
        no_directory.clear();
        for (const File* f = first; f != last; ++f)
            if (remove(f->path, false) == 0 || (errno != EISDIR && errno != EPERM)) no_directory.push_back(f->path);
        for (std::string* d = dirs.end(); d != dirs.begin();) {
            --d;
            posix::forget_directory(*d);
            if (!std::binary_search(no_directory.begin(), no_directory.end(), std::string_view(*d)))
                remove(*d, true);
        }
    }
    posix::forget_directories_below(target_native);
    if (!listed) listed = ::rmdir(target_native.c_str()) != 0 && errno != ENOENT;
    if (listed) {
        walk(target_native, true, visit);
        if (::rmdir(target_native.c_str()) != 0 && errno == ENOTEMPTY) {
            walk(target_native, true, visit, true);
            ::rmdir(target_native.c_str());
        }
    }
    target_gone = true;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// One run of the launcher core into the current target directory.
RunEnded run_once() {
    trace.reset();
    // The core state that a fresh process starts empty with and a run reads.
    child_path[0] = 0;
    forget_known_directories();
    RunEnded ended{Ending::Exit, -1};
    in_run = true;
    try {
        run_launcher();
        finding("run_launcher returned without reaching the child");
    } catch (const RunEnded& e) {
        ended = e;
    }
    // The launcher leaves these to the end of its process.
    // Its descriptors close as a process's do at its end, without the calls
    // that name a written file.
    for (Handle h : trace.open_files) {
        posix::PosixHandle* p = posix::handle(h);
        if (p->kind == posix::HandleKind::File) ::close(p->fd);
        delete p;
    }
    trace.open_files.clear();
    trace.writing_files.clear();
    close_attached_data();
    in_run = false;
    if (verbose)
        std::fprintf(stderr, "run: %s %d, stdout [%s], stderr [%s], %zu decoded bytes, %zu checked\n",
                     ending_name(ended.ending), ended.status, trace.out.c_str(), trace.err.c_str(),
                     trace.decoded.size(), trace.checked.size());
    return ended;
}

// Checks one run's ending against the model of what it decoded, and the
// target directory as far as scope says.
void check_run(const RunEnded& e, bool header_ok, Scope scope) {
    if (!header_ok) {
        if (e.ending != Ending::Exit || e.status != 2 ||
            trace.out != "Error, couldn't find attached data header.\n" || !trace.err.empty())
            finding("a wrong header must end with its message and status 2");
        struct stat st;
        if (::lstat(target_native.c_str(), &st) == 0) finding("something was created despite a wrong header");
        target_gone = true;
        return;
    }
    if (e.ending == Ending::Budget) return;
    static Model m;  // its buffers kept
    parse(trace.decoded, m);
    std::size_t headers = 0;
    for (const Record& r : m.records) headers += r.header_complete;

    // The launcher compares each record's file, in order, by its target path.
    std::size_t processed = trace.checked.size();
    if (processed > headers) finding("more files checked than records decoded");
    for (std::size_t i = 0; i < processed; ++i)
        if (!is_target_path_of(trace.checked[i], m.records[i]))
            finding("record " + std::to_string(i) + " checked at " + utf8(trace.checked[i]) + ", expected " +
                    utf8(target_path_of(m.records[i])));

    auto expect = [&](bool ok, const char* what) {
        if (!ok)
            finding(std::string(what) + " (ending " + ending_name(e.ending) + " " + std::to_string(e.status) +
                    ", model: " + std::to_string(m.records.size()) + " records, " + stop_name(m.stop) + ")");
    };
    static const std::string open_prefix = "Error, failed to open '";
    static const std::string write_prefix = "Error, couldn't unpack file to target path. ([Error ";
    bool partial = false;
    if (e.ending == Ending::Launch) {
        expect(m.stop == Stop::End && processed == headers, "reached the child without reading every record");
        expect(trace.out.empty() && trace.err.empty(), "printed something on the way to the child");
        expect(m.records.empty() ? child_path[0] == 0 : is_target_path_of(child_path, m.records[0]),
               "child path is not the first record's target path");
    } else if (e.ending == Ending::Abort) {
        expect(m.stop == Stop::NameLimit || m.stop == Stop::PathLimit, "aborted without a broken limit");
        expect(processed == headers, "aborted before the limit was reached");
        expect(trace.out.empty() && trace.err.empty(), "printed something before an abort at a limit");
    } else if (e.status != 2) {
        expect(false, "exit status other than 2");
    } else if (trace.out == "Error, couldn't decode attached data.\n" && trace.err.empty()) {
        expect(m.stop == Stop::Short || m.stop == Stop::BadName, "decode error although the records were all there");
        expect(processed == headers, "decode error before the stream was used up");
        // The reader gives up when its window is empty and the input used up
        // (unless this very read filled the window last, which the trace
        // cannot tell apart from an earlier read's refill), or on an error.
        if (m.stop == Stop::Short)
            expect(trace.last_decode_error || !trace.last_decode_input_left,
                   "decode error while input was left for the decompressor");
        partial = processed > 0 && !m.records[processed - 1].complete;
    } else if (trace.out.empty() && starts_with(trace.err, open_prefix)) {
        std::string path = trace.err.substr(open_prefix.size());
        const std::string tail = "' for writing.\n";
        expect(path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0,
               "malformed open message");
        path.resize(path.size() - tail.size());
        expect(processed > 0 && trace.last_write_open_failed && utf8(trace.last_write_open) == path &&
                   utf8(trace.checked.back()) == path,
               "open message does not name the record whose open failed");
        partial = true;
    } else if (trace.out.empty() && starts_with(trace.err, write_prefix) && trace.err.back() == '\n') {
        expect(processed > 0 && trace.write_failed, "write message without a failed write or close");
        partial = true;
    } else {
        expect(false, "not one of the launcher's endings");
    }
    check_files(m, trace.decoded, processed, partial, scope);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    verbose = std::getenv("SATCHEL_FUZZ_VERBOSE") != nullptr;
    // Below /dev/shm when there is one: a memory file system keeps runs fast.
    std::string base = "/tmp";
    if (const char* t = std::getenv("SATCHEL_FUZZ_SCRATCH"); t && *t) base = t;
    else if (::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    // Short names: the core and the layer go over every path unit by unit,
    // and all of them begin with this one.
    std::string tmpl = base + "/sfz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) {
        std::perror("satchel fuzz: mkdtemp");
        std::exit(1);
    }
    std::error_code ec;
    scratch_root = fs::canonical(buf.data(), ec).string();
    ::setenv("HOME", scratch_root.c_str(), 1);
    std::atexit([] {
        std::error_code e;
        fs::remove_all(scratch_root, e);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The packer refuses attached data shorter than its header; no launcher has it.
    if (size < ATTACHED_HEADER_SIZE) return 0;
    // A block of exactly the input's size, so that a read past its end is seen.
    std::unique_ptr<std::uint8_t[]> attached(new std::uint8_t[size]);
    std::memcpy(attached.get(), data, size);
    build_config.attached_data = attached.get();
    build_config.input_length = size - ATTACHED_HEADER_SIZE;

    // A target directory of its own for each input, so that nothing an
    // earlier input left could pass for this one's.
    static unsigned long counter = 0;
    char name[24];
    std::snprintf(name, sizeof name, "/%lx", counter++);
    target_native = scratch_root + name;
    target_core = posix::from_native_path(target_native.c_str());
    target_levels.clear();
    for (std::size_t i = 0; i < target_core.size();) {
        std::size_t j = std::min(target_core.find(u'\\', i + 1), target_core.size());
        target_levels.emplace_back(target_core.data() + i + 1, j - i - 1);
        i = j;
    }
    build_config.spec = target_core.c_str();
    bool header_ok = data[0] == 'K' && data[1] == 'A' && data[2] == 'Y';

    target_gone = false;
    RunEnded cold = run_once();
    bool warm_next = cold.ending == Ending::Launch;
    check_run(cold, header_ok, {true, !warm_next});
    if (warm_next) {
        // Warm start over the files just written: the same records, the same
        // end.  Its calls are not the cold run's (files found rather than
        // written, directories found rather than made), so it may spend the
        // budget that the cold run did not.
        RunEnded warm = run_once();
        if (warm.ending != Ending::Launch && warm.ending != Ending::Budget)
            finding("the warm run did not reach the child like the cold one");
        check_run(warm, header_ok, {trace.write_opens > 0, true});
    }
    remove_target();
    return 0;
}
