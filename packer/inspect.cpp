#include "packer/inspect.h"

#include "buildcfg/buildcfg.h"
#include "fsutil/crc32.h"
#include "packer/image/container.h"
#include "packer/interrupt.h"
#include "packer/tree/destination.h"
#include "packer/tree/record_reader.h"
#include "packer/progress.h"
#include "packer/utf.h"

#include <array>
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
    ExtractSink(Destination& dest, std::string dir, const MappedFile& map)
        : dest_(dest), dir_(std::move(dir)), map_(map) {}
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
    // An interrupt stops the reading here, and the file begun is removed.
    std::string contents(const std::uint8_t* p, std::size_t n) override {
        return interrupted() ? "interrupted" : dest_.write(p, n);
    }
    // A file is put in place only while every byte read for it came from
    // the file (none from the zeros that stand for pages cut off).
    std::string end(const RecordHeader&) override {
        if (map_.lost()) return "the file was cut short while it was read";
        return dest_.finish_file();
    }
    std::string bad_crc(const RecordHeader& h, std::uint32_t actual) override {
        // The bytes are known to be wrong: do not leave them behind as the file.
        dest_.discard_file();
        return RecordSink::bad_crc(h, actual);
    }

    std::uint64_t written_ = 0, kept_ = 0;

private:
    Destination& dest_;
    std::string dir_;
    const MappedFile& map_;
};

// A launcher's configuration as list and verify show it: one item per value,
// each with its name in JSON, its label in text and its value in both forms.
// A value that packing learns to configure joins here, once, and every
// rendering shows it.
struct ConfigItem {
    std::string key;    // JSON: "file_version"
    std::string label;  // text: "file version"
    std::string text;   // 'quoted' text, a version, yes/no
    std::string json;   // a JSON value
};

std::string version_text(const std::array<std::uint16_t, 4>& v) {
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::vector<ConfigItem> configuration_items(const LauncherFacts& f) {
    std::vector<ConfigItem> items;
    auto text = [&](const char* key, const char* label, const std::optional<std::u16string>& v) {
        if (v)
            items.push_back({key, label, "'" + utf16_for_display(*v) + "'", json_string(*v)});
        else
            items.push_back({key, label, "(unreadable)", "null"});
    };
    auto flag = [&](const char* key, const char* label, bool v) {
        items.push_back({key, label, v ? "yes" : "no", v ? "true" : "false"});
    };
    auto version = [&](const char* key, const char* label, const std::optional<std::array<std::uint16_t, 4>>& v) {
        if (v)
            items.push_back({key, label, version_text(*v), "\"" + version_text(*v) + "\""});
        else
            items.push_back({key, label, "(none)", "null"});
    };
    text("spec", "spec", f.spec);
    text("company", "company", f.company);
    text("product", "product", f.product);
    text("version", "version", f.version);
    text("file_version", "file version", f.file_version);
    text("product_version", "product version", f.product_version);
    if (f.stamp_identity.empty())
        items.push_back({"reuse", "reuse", "crc", "\"crc\""});
    else
        items.push_back({"reuse", "reuse", "stamp", "\"stamp\""});
    const std::string& identity = !f.stamp_identity.empty() ? f.stamp_identity : f.identity;
    if (!identity.empty()) {
        std::string hex;
        for (unsigned char c : identity) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        items.push_back({"payload_sha256", "payload SHA-256", hex, "\"" + hex + "\""});
    }
    // What a launcher of the user's own does beyond unpacking and running;
    // the shipped build's does none of it.
    flag("prune", "prune", f.settings && (f.options & SETTING_PRUNE));
    if (f.settings && f.keep_versions != 0)
        items.push_back({"keep_versions", "keep versions", std::to_string(f.keep_versions),
                         std::to_string(f.keep_versions)});
    else
        items.push_back({"keep_versions", "keep versions", "all", "\"all\""});
    if (f.settings && (f.options & SETTING_DECODE_AHEAD))
        items.push_back({"threads", "threads", "decode ahead", "\"decode ahead\""});
    else
        items.push_back({"threads", "threads", "one", "\"one\""});
    if (f.pe) {
        text("description", "description", f.description);
        if (f.copyright)
            text("copyright", "copyright", f.copyright);
        else
            items.push_back({"copyright", "copyright", "(none)", "null"});
        version("fixed_file_version", "fixed file version", f.fixed_file_version);
        version("fixed_product_version", "fixed product version", f.fixed_product_version);
        std::string subsystem = f.subsystem == 2   ? "GUI"
                                : f.subsystem == 3 ? "console"
                                                   : "other (" + std::to_string(f.subsystem) + ")";
        items.push_back({"subsystem", "subsystem", subsystem, "\"" + subsystem + "\""});
        flag("error_window", "error window", f.settings && (f.options & SETTING_ERROR_WINDOW));
        flag("icon", "icon", f.icon);
        flag("signature", "signature", f.signature);
    }
    return items;
}

// Whether a file has a configuration to show: a launcher's record, read.
bool has_configuration(const AttachedLocation& where) { return where.facts.record; }

std::string configuration_line(const AttachedLocation& where) {
    std::string line;
    for (const ConfigItem& item : configuration_items(where.facts))
        line += (line.empty() ? "" : ", ") + item.label + " " + item.text;
    return line;
}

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

// The fixed arguments and variables the launcher gives its child, as the
// packer was given them: one line each, only when there are any.
void print_fixed_lists(const AttachedLocation& where) {
    for (const std::u16string& a : where.fixed_args) std::printf("fixed argument: '%s'\n", utf16_for_display(a).c_str());
    for (const std::u16string& v : where.fixed_env) std::printf("fixed variable: '%s'\n", utf16_for_display(v).c_str());
}

// The same as two JSON members, arrays of strings, empty when there are none.
std::string fixed_lists_json(const AttachedLocation& where) {
    auto array = [](const std::vector<std::u16string>& list) {
        std::string out = "[";
        for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + json_string(list[i]);
        return out + "]";
    };
    return "  \"fixed_args\": " + array(where.fixed_args) + ",\n  \"fixed_env\": " + array(where.fixed_env) + ",\n";
}

// A path as it is when it is UTF-8; else as messages show it (\xHH for each byte that is not).
std::string json_path(const std::string& bytes) {
    std::optional<std::u16string> u = utf8_to_utf16(bytes);
    if (!u) u = utf8_to_utf16(bytes_for_display(bytes));
    return json_string(u ? *u : u"");
}

// list prints each record as it is read and keeps only the totals and the
// entry's name, so that its memory does not grow with the number of records.
// The text and the JSON form show the same parts: where the data is, its
// configuration, the records, the frame, the totals.
class ListSink : public RecordSink {
public:
    ListSink(const std::string& file, const AttachedLocation& where, const ReadSummary& summary,
             const MappedFile& map, const InspectOptions& options)
        : file_(file), where_(where), summary_(summary), map_(map), options_(options) {}

    std::string begin(const RecordHeader& h) override {
        if (map_.lost()) return "the file was cut short while it was read";
        if (h.index == 1) {
            preamble();
            entry_ = h.name;
        }
        if (options_.json) {
            std::printf("%s\n    {\"name\": %s, \"size\": %" PRIu64 ", \"crc\": \"%s\", \"entry\": %s}",
                        h.index == 1 ? "" : ",", json_string(h.name).c_str(), h.size, hex32(h.crc).c_str(),
                        h.index == 1 ? "true" : "false");
        } else {
            std::printf("%s%12s  %s  %s\n", h.index == 1 ? "*" : " ", size(h.size).c_str(), hex32(h.crc).c_str(),
                        utf16_for_display(h.name).c_str());
        }
        return "";
    }

    // After the last record.
    void finish() {
        preamble();
        const ReadSummary& s = summary_;
        if (!options_.json) {
            std::printf("%s\n", (totals(s, options_.human) + (s.records ? "; * the entry, which the launcher runs" : ""))
                                    .c_str());
            return;
        }
        std::printf("%s", s.records ? "\n  ],\n" : "],\n");
        std::printf("  \"entry\": %s,\n", s.records ? json_string(entry_).c_str() : "null");
        std::printf("  \"frame\": {\"window\": %" PRIu64 ", \"checksum\": %s, \"compressed\": %" PRIu64 "},\n",
                    s.window_size, s.has_checksum ? "true" : "false", s.frame_size);
        std::printf("  \"totals\": {\"files\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"compressed\": %" PRIu64 "}\n}\n",
                    s.records, s.content_bytes, s.frame_size);
    }

private:
    std::string size(std::uint64_t n) const { return options_.human ? format_bytes(double(n)) : std::to_string(n); }

    // What comes before the records: known once the frame's header is read.
    void preamble() {
        if (preamble_done_) return;
        preamble_done_ = true;
        std::vector<ConfigItem> items;
        if (has_configuration(where_)) items = configuration_items(where_.facts);
        if (options_.json) {
            std::printf("{\n  \"file\": %s,\n  \"kind\": %s,\n", json_path(file_).c_str(), json_path(where_.kind).c_str());
            if (items.empty()) std::printf("  \"configuration\": null,\n");
            for (std::size_t i = 0; i < items.size(); ++i)
                std::printf("%s\"%s\": %s%s", i == 0 ? "  \"configuration\": {" : ", ", items[i].key.c_str(),
                            items[i].json.c_str(), i + 1 == items.size() ? "},\n" : "");
            std::printf("%s", fixed_lists_json(where_).c_str());
            std::printf("  \"records\": [");
            return;
        }
        std::printf("%s\n", where_.kind.c_str());
        if (!items.empty()) {
            std::printf("configuration:\n");
            for (const ConfigItem& item : items) std::printf("  %-22s %s\n", item.label.c_str(), item.text.c_str());
        }
        std::printf("frame: window %s, content checksum %s\n", window_text(summary_.window_size, options_.human).c_str(),
                    summary_.has_checksum ? "yes" : "no");
        print_fixed_lists(where_);
    }

    const std::string& file_;
    const AttachedLocation& where_;
    const ReadSummary& summary_;
    const MappedFile& map_;
    const InspectOptions& options_;
    bool preamble_done_ = false;
    std::u16string entry_;
};

std::string totals(const ReadSummary& s, bool human) {
    auto size = [&](std::uint64_t n) { return human ? format_bytes(double(n)) : std::to_string(n) + " bytes"; };
    return std::to_string(s.records) + (s.records == 1 ? " file, " : " files, ") + size(s.content_bytes) +
           ", compressed " + size(s.frame_size) + ", ratio " + ratio(s.content_bytes, s.frame_size);
}

}  // namespace

int list_command(const std::string& file, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("list", file, e);
    ReadSummary summary;
    ListSink sink(file, o.where, summary, o.map, options);
    // No progress line: list is quick.  A listing that fails part way has
    // shown the records before the failure; the error follows on stderr.
    std::string e = read_records(o.frame, o.available, sink, &summary, "reading", true);
    if (o.map.lost()) e = "the file was cut short while it was read";
    if (!e.empty()) return fail("list", file, e);
    sink.finish();
    // Lists that cannot be read do not keep the records from being listed.
    if (!o.where.lists_problem.empty())
        std::fprintf(stderr, "satchel list: %s: warning: %s\n", quoted(file).c_str(), o.where.lists_problem.c_str());
    return 0;
}

int verify_command(const std::string& file, const InspectOptions& options) {
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("verify", file, e);
    RecordSink sink;
    ReadSummary s;
    std::string e = read_records(o.frame, o.available, sink, &s, "verifying", options.quiet);
    if (o.map.lost()) e = "the file was cut short while it was read";
    if (!e.empty()) return fail("verify", file, e);
    if (s.after_end_record)
        return fail("verify", file,
                    "the frame holds " + std::to_string(s.after_end_record) + " bytes after the end record");
    if (has_configuration(o.where)) std::printf("configuration: %s\n", configuration_line(o.where).c_str());
    std::printf("%s: %s; every record matches its crc%s\n", o.where.kind.c_str(), totals(s).c_str(),
                s.has_checksum ? ", and the frame its checksum" : "");
    return 0;
}

int extract_command(const std::string& file, const std::string& dir, const InspectOptions& options) {
    catch_interrupts();
    Opened o;
    if (std::string e = open_attached(file, &o); !e.empty()) return fail("extract", file, e);
    Destination dest;
    if (std::string e = dest.open(dir); !e.empty()) return fail("extract", file, e);
    std::uint64_t written = 0, kept = 0;
    ReadSummary s;
    {
        ExtractSink sink(dest, dir, o.map);
        std::string e = read_records(o.frame, o.available, sink, &s, "extracting", options.quiet);
        if (o.map.lost()) e = "the file was cut short while it was read; the file being written was removed";
        if (!e.empty()) return fail("extract", file, e);
        written = sink.written_;
        kept = sink.kept_;
    }
    std::printf("%s into %s (%" PRIu64 " written, %" PRIu64 " already up to date)\n", totals(s).c_str(),
                quoted(dir).c_str(), written, kept);
    return 0;
}

}  // namespace satchel
