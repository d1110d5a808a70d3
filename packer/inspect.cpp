#include "packer/inspect.h"

#include "fsutil/crc32.h"
#include "packer/image/container.h"
#include "packer/interrupt.h"
#include "packer/tree/destination.h"
#include "packer/tree/record_reader.h"
#include "packer/progress.h"
#include "packer/utf.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace satchel {

namespace {

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

int fail(const std::string& command, const std::string& file, const std::string& message) {
    std::fflush(stdout);
    // The reading stopped for an interrupt: whatever it stopped in has the
    // ordinary cleanup (a file begun by extract is removed).
    if (interrupted()) {
        std::fprintf(stderr, "satchel %s: %s: interrupted\n", command.c_str(), quoted(file).c_str());
        return interrupt_exit_status();
    }
    std::fprintf(stderr, "satchel %s: %s: %s\n", command.c_str(), quoted(file).c_str(), message.c_str());
    return 1;
}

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
    std::snprintf(buf, sizeof buf, "%.2f", compressed ? double(content) / double(compressed) : 0.0);
    return buf;
}

std::string totals(const ReadSummary& s, bool human = false);

// Record names become levels of a path below the directory only when they
// cannot leave it.
std::string levels_for(const std::u16string& name, std::vector<std::string>* levels, std::string* shown) {
    std::optional<std::string> utf8 = utf16_to_utf8(name);
    if (!utf8) return "the name holds an unpaired surrogate, which has no UTF-8 form";
    levels->clear();
    std::string part;
    for (std::size_t i = 0; i <= utf8->size(); ++i) {
        char c = i < utf8->size() ? (*utf8)[i] : '\\';
        if (c != '\\') {
            if (c == '/' || c == '\0') return "the name holds '/' or a zero unit; it is not extracted";
            part += c;
            continue;
        }
        if (part.empty() || part == "." || part == "..")
            return "the name has an empty, '.' or '..' level and would not stay below the directory";
        levels->push_back(part);
        part.clear();
    }
    *shown = "";
    for (const std::string& l : *levels) *shown += (shown->empty() ? "" : "/") + l;
    return "";
}

class ExtractSink : public RecordSink {
public:
    explicit ExtractSink(Destination& dest, std::string dir) : dest_(dest), dir_(std::move(dir)) {}
    // A file begun but not finished (the reading stopped in it) is removed.
    ~ExtractSink() override { dest_.discard_file(); }

    std::string begin(const RecordHeader& h) override {
        std::vector<std::string> levels;
        std::string rel;
        if (std::string e = levels_for(h.name, &levels, &rel); !e.empty()) return e;
        bool up_to_date = false;
        if (std::string e = dest_.start_file(levels, h.size, h.crc, dir_ + "/" + rel, &up_to_date); !e.empty())
            return e;
        if (up_to_date)
            ++kept_;
        else
            ++written_;
        return "";
    }
    std::string contents(const std::uint8_t* p, std::size_t n) override { return dest_.write(p, n); }
    std::string end(const RecordHeader&) override { return dest_.finish_file(); }
    std::string bad_crc(const RecordHeader& h, std::uint32_t actual) override {
        // The bytes are known to be wrong: do not leave them behind as the file.
        dest_.discard_file();
        return RecordSink::bad_crc(h, actual);
    }

    std::uint64_t written_ = 0, kept_ = 0;

private:
    Destination& dest_;
    std::string dir_;
};

// What list shows, gathered first so that the text and the JSON form show the
// same sections.  A section is a part of the report: where the data is, the
// frame, the records, the totals; a new one is added to both renderings.
struct ListedRecord {
    std::u16string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

class CollectSink : public RecordSink {
public:
    std::string begin(const RecordHeader& h) override {
        records.push_back({h.name, h.size, h.crc});
        return "";
    }
    std::vector<ListedRecord> records;
};

struct ListReport {
    std::string file;
    AttachedLocation where;
    ReadSummary summary;
    std::vector<ListedRecord> records;  // the first is the entry, which the launcher runs
};

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", unsigned(v));
    return buf;
}

std::string window_text(std::uint64_t window, bool human) {
    unsigned log = 0;
    while (log < 63 && (std::uint64_t(1) << log) < window) ++log;
    std::string bytes = human ? format_bytes(double(window)) : std::to_string(window) + " bytes";
    return (std::uint64_t(1) << log) == window ? bytes + " (2^" + std::to_string(log) + ")" : bytes;
}

void print_text(const ListReport& r, bool human) {
    auto size = [&](std::uint64_t n) { return human ? format_bytes(double(n)) : std::to_string(n); };
    std::printf("%s\n", r.where.kind.c_str());
    std::printf("frame: window %s, content checksum %s\n", window_text(r.summary.window_size, human).c_str(),
                r.summary.has_checksum ? "yes" : "no");
    // configuration: the launcher's build configuration goes here once it can be read back.
    for (std::size_t i = 0; i < r.records.size(); ++i)
        std::printf("%s%12s  %s  %s\n", i == 0 ? "*" : " ", size(r.records[i].size).c_str(),
                    hex32(r.records[i].crc).c_str(), utf16_for_display(r.records[i].name).c_str());
    std::printf("%s\n", (totals(r.summary, human) + (r.records.empty() ? "" : "; * the entry, which the launcher runs"))
                            .c_str());
}

void print_json(const ListReport& r) {
    // A path as it is when it is UTF-8; else as messages show it (\xHH for each byte that is not).
    auto text = [](const std::string& bytes) {
        std::optional<std::u16string> u = utf8_to_utf16(bytes);
        if (!u) u = utf8_to_utf16(bytes_for_display(bytes));
        return json_string(u ? *u : u"");
    };
    std::string out = "{\n";
    out += "  \"file\": " + text(r.file) + ",\n";
    out += "  \"kind\": " + text(r.where.kind) + ",\n";
    out += "  \"frame\": {\"window\": " + std::to_string(r.summary.window_size) +
           ", \"checksum\": " + (r.summary.has_checksum ? "true" : "false") +
           ", \"compressed\": " + std::to_string(r.summary.frame_size) + "},\n";
    // "configuration" joins here once the launcher's build configuration can be read back.
    out += "  \"entry\": " + (r.records.empty() ? std::string("null") : json_string(r.records[0].name)) + ",\n";
    out += "  \"records\": [";
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const ListedRecord& rec = r.records[i];
        out += std::string(i ? "," : "") + "\n    {\"name\": " + json_string(rec.name) +
               ", \"size\": " + std::to_string(rec.size) + ", \"crc\": \"" + hex32(rec.crc) +
               "\", \"entry\": " + (i == 0 ? "true" : "false") + "}";
    }
    out += r.records.empty() ? "],\n" : "\n  ],\n";
    out += "  \"totals\": {\"files\": " + std::to_string(r.summary.records) +
           ", \"bytes\": " + std::to_string(r.summary.content_bytes) +
           ", \"compressed\": " + std::to_string(r.summary.frame_size) + "}\n}\n";
    std::fputs(out.c_str(), stdout);
}

std::string totals(const ReadSummary& s, bool human) {
    auto size = [&](std::uint64_t n) { return human ? format_bytes(double(n)) : std::to_string(n) + " bytes"; };
    return std::to_string(s.records) + (s.records == 1 ? " file, " : " files, ") + size(s.content_bytes) +
           ", compressed " + size(s.frame_size) + ", ratio " + ratio(s.content_bytes, s.frame_size);
}

}  // namespace

int list_command(const std::string& file, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("list", file, e);
    CollectSink sink;
    ListReport report;
    report.file = file;
    report.where = o.where;
    // Nothing is shown until the whole frame has been read: a listing is either
    // whole, or an error.  No progress line: list is quick.
    std::string e = read_records(o.frame, o.available, sink, &report.summary, "reading", true);
    if (!e.empty()) return fail("list", file, e);
    report.records = std::move(sink.records);
    if (options.json)
        print_json(report);
    else
        print_text(report, options.human);
    return 0;
}

int verify_command(const std::string& file, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("verify", file, e);
    RecordSink sink;
    ReadSummary s;
    std::string e = read_records(o.frame, o.available, sink, &s, "verifying", options.quiet);
    if (!e.empty()) return fail("verify", file, e);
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
    Destination dest;
    if (std::string e = dest.open(dir); !e.empty()) return fail("extract", file, e);
    std::uint64_t written = 0, kept = 0;
    ReadSummary s;
    {
        ExtractSink sink(dest, dir);
        std::string e = read_records(o.frame, o.available, sink, &s, "extracting", options.quiet);
        if (!e.empty()) return fail("extract", file, e);
        written = sink.written_;
        kept = sink.kept_;
    }
    std::printf("%s into %s (%" PRIu64 " written, %" PRIu64 " already up to date)\n", totals(s).c_str(),
                quoted(dir).c_str(), written, kept);
    return 0;
}

}  // namespace satchel
