/*
 * Implements the list, verify and extract commands over the data attached to a file. Each command
 * maps the file and locates its data with open_attached, then hands the frame to read_records
 * together with a RecordSink, whose callbacks decide what happens to each record: ListSink prints
 * it, the plain RecordSink adds no action of its own, and ExtractSink writes it to disk. Errors
 * travel back as strings, empty for success, and fail turns one into a message and exit status 1.
 * The totals are printed only after the whole read has succeeded.
 */
#include "tools/inspect.h"

#include "fsutil/crc32.h"
#include "tools/image/container.h"
#include "tools/payload/record_reader.h"
#include "tools/utf.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace satchel {

namespace {

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

int fail(const std::string& command, const std::string& file, const std::string& message) {
    // Lines already listed may still sit in stdout's buffer. Flushing them first keeps the error
    // message after them when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "satchel %s: %s: %s\n", command.c_str(), quoted(file).c_str(), message.c_str());
    return 1;
}

// The frame pointer points into the mapping held by map, so an Opened has to stay alive until
// read_records has returned.
struct Opened {
    MappedFile map;
    AttachedLocation where;
    const std::uint8_t* frame = nullptr;
    std::size_t available = 0;
};

std::string open_attached(const std::string& file, Opened* o) {
    if (std::string e = o->map.open(file); !e.empty()) return "cannot read it: " + e;
    if (std::string e = locate_attached_data(o->map.data(), o->map.size(), &o->where); !e.empty()) return e;
    o->frame = o->map.data() + o->where.offset + 3;
    o->available = std::size_t(o->where.available);
    return "";
}

std::string ratio(std::uint64_t content, std::uint64_t compressed) {
    char buf[32];
    // 3000 bytes of content in 1200 compressed bytes print as 2.50; a compressed size of 0 prints
    // 0.00 instead of dividing by zero.
    std::snprintf(buf, sizeof buf, "%.2f", compressed ? double(content) / double(compressed) : 0.0);
    return buf;
}

class ListSink : public RecordSink {
public:
    // Prints from the header alone, so a line here does not say that the record's contents are
    // intact.
    std::string begin(const RecordHeader& h) override {
        std::printf("%12" PRIu64 "  %08x  %s\n", h.size, unsigned(h.crc), utf16_for_display(h.name).c_str());
        return "";
    }
};

// Record names become paths below the directory only when they cannot leave it.
std::string host_path_for(const std::string& dir, const std::u16string& name, std::vector<std::string>* parents,
                          std::string* path) {
    std::optional<std::string> utf8 = utf16_to_utf8(name);
    if (!utf8) return "the name holds an unpaired surrogate, which has no UTF-8 form";
    *path = dir;
    parents->clear();
    std::string part;
    // The loop runs one step past the end and treats that step as a closing backslash, so the last
    // level passes the same checks as the others. With dir "out", the name a\b.txt gives parents
    // {"out/a"} and path "out/a/b.txt".
    for (std::size_t i = 0; i <= utf8->size(); ++i) {
        char c = i < utf8->size() ? (*utf8)[i] : '\\';
        if (c != '\\') {
            if (c == '/' || c == '\0') return "the name holds '/' or a zero unit; it is not extracted";
            part += c;
            continue;
        }
        // This also refuses an empty name and one that begins or ends with a backslash, since each
        // of them yields an empty level.
        if (part.empty() || part == "." || part == "..")
            return "the name has an empty, '.' or '..' level and would not stay below the directory";
        *path += "/" + part;
        // Only levels that have something after them are parents. They are collected from the
        // outermost inwards, the order in which begin must create them.
        if (i < utf8->size()) parents->push_back(*path);
        part.clear();
    }
    return "";
}

// The checksum of an existing file, as the launcher compares it; 0 when there
// is none to compare.
std::uint32_t existing_crc(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    std::uint32_t crc = 0;
    // A different size settles the matter without reading the file. An empty file also yields 0,
    // so it is never taken as up to date and is simply written again.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) == size && size > 0) {
        std::vector<char> buf(1 << 20);
        std::uint64_t seen = 0;
        ssize_t n;
        while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
            crc = crc32_update(crc, buf.data(), std::size_t(n));
            seen += std::uint64_t(n);
        }
        // A read error or a length that changed during the read counts as nothing to compare.
        // Because 0 has that meaning, a computed checksum of 0 is returned as 1.
        if (n < 0 || seen != size) crc = 0;
        else if (crc == 0) crc = 1;
    }
    ::close(fd);
    return crc;
}

// Handles one record at a time, with fd_ as its state: it is open while a record is being written
// and -1 otherwise, including for a file that is kept. The other callbacks test it to leave kept
// files alone.
class ExtractSink : public RecordSink {
public:
    explicit ExtractSink(std::string dir) : dir_(std::move(dir)) {}
    ~ExtractSink() override { close_file(); }

    std::string begin(const RecordHeader& h) override {
        std::vector<std::string> parents;
        if (std::string e = host_path_for(dir_, h.name, &parents, &path_); !e.empty()) return e;
        for (const std::string& p : parents)
            if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST)
                return "cannot create " + quoted(p) + ": " + std::strerror(errno);
        // As the launcher does: a file whose checksum already matches stays untouched.
        if (h.crc != 0 && existing_crc(path_, h.size) == h.crc) {
            ++kept_;
            return "";
        }
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
        if (fd_ < 0) return "cannot write " + quoted(path_) + ": " + std::strerror(errno);
        ++written_;
        return "";
    }
    std::string contents(const std::uint8_t* p, std::size_t n) override {
        // write may accept fewer bytes than asked, so the loop goes on from where it stopped and
        // repeats a call that a signal interrupted. For a kept file the contents are dropped.
        while (fd_ >= 0 && n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return "cannot write " + quoted(path_) + ": " + std::strerror(errno);
            p += w;
            n -= std::size_t(w);
        }
        return "";
    }
    std::string end(const RecordHeader&) override {
        // close can report a write error that was held back until now. The descriptor is given up
        // even then, so that the destructor does not close it a second time.
        if (fd_ >= 0 && ::close(fd_) != 0) {
            fd_ = -1;
            return "cannot write " + quoted(path_) + ": " + std::strerror(errno);
        }
        fd_ = -1;
        return "";
    }
    std::string bad_crc(const RecordHeader& h, std::uint32_t actual) override {
        // The bytes are known to be wrong: do not leave them behind as the file.
        if (fd_ >= 0) {
            close_file();
            ::unlink(path_.c_str());
        }
        return RecordSink::bad_crc(h, actual);
    }

    std::uint64_t written_ = 0, kept_ = 0;

private:
    void close_file() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

std::string totals(const ReadSummary& s) {
    return std::to_string(s.records) + (s.records == 1 ? " file, " : " files, ") + std::to_string(s.content_bytes) +
           " bytes, compressed " + std::to_string(s.frame_size) + " bytes, ratio " +
           ratio(s.content_bytes, s.frame_size);
}

}  // namespace

int list_command(const std::string& file, const InspectOptions&) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("list", file, e);
    ListSink sink;
    ReadSummary s;
    // The listing itself shows how far it got: no progress line between its lines.
    std::string e = read_records(o.frame, o.available, sink, &s, "reading", true);
    if (!e.empty()) return fail("list", file, e);
    std::printf("%s\n", totals(s).c_str());
    return 0;
}

int verify_command(const std::string& file, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("verify", file, e);
    // The base sink is enough here, because the checking is done while reading and not by the
    // sink.
    RecordSink sink;
    ReadSummary s;
    std::string e = read_records(o.frame, o.available, sink, &s, "verifying", options.quiet);
    if (!e.empty()) return fail("verify", file, e);
    // Of the three commands only this one treats bytes after the end record as an error.
    if (s.after_end_record)
        return fail("verify", file,
                    "the frame holds " + std::to_string(s.after_end_record) + " bytes after the end record");
    std::printf("%s: %s; every record matches its crc%s\n", o.where.kind.c_str(), totals(s).c_str(),
                s.has_checksum ? ", and the frame its checksum" : "");
    return 0;
}

int extract_command(const std::string& file, const std::string& dir, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("extract", file, e);
    // An existing directory is accepted, which lets a repeated extraction keep the files that
    // already match.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return fail("extract", file, "cannot create " + quoted(dir) + ": " + std::strerror(errno));
    ExtractSink sink(dir);
    ReadSummary s;
    std::string e = read_records(o.frame, o.available, sink, &s, "extracting", options.quiet);
    if (!e.empty()) return fail("extract", file, e);
    std::printf("%s into %s (%" PRIu64 " written, %" PRIu64 " already up to date)\n", totals(s).c_str(),
                quoted(dir).c_str(), sink.written_, sink.kept_);
    return 0;
}

}  // namespace satchel
