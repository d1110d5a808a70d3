// packer_helpers.h: what the packer's integration tests share: trees of files
// on disk, the packer's command line, and its listing parsed back.
#pragma once

#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace packer_test {

namespace fs = std::filesystem;

// Regular files by path relative to the tree's root ('/' between levels, UTF-8).
using Tree = std::map<std::string, std::string>;

inline void write_tree(const std::string& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [rel, contents] : tree) support::write_file(root + "/" + rel, contents);
}

// Every regular file below root; symbolic links and other kinds are reported
// as such in the contents, so that a comparison shows them.
inline Tree read_tree(const std::string& root) {
    Tree t;
    if (!fs::is_directory(root)) return t;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            t[rel] = "<symbolic link>";
        else if (it->is_regular_file())
            t[rel] = support::read_file(it->path().string());
        else if (!it->is_directory())
            t[rel] = "<not a regular file>";
    }
    return t;
}

// Compares trees by names and sizes first, so that a failure stays readable
// when contents are large.
inline void expect_same_tree(const Tree& expected, const Tree& actual, const std::string& what) {
    std::vector<std::string> missing, extra, different;
    for (const auto& [k, v] : expected) {
        auto it = actual.find(k);
        if (it == actual.end())
            missing.push_back(k);
        else if (it->second != v)
            different.push_back(k + " (" + std::to_string(v.size()) + " bytes expected, " +
                                std::to_string(it->second.size()) + " found)");
    }
    for (const auto& [k, v] : actual)
        if (!expected.count(k)) extra.push_back(k);
    auto show = [](const std::vector<std::string>& v) {
        std::string s;
        for (std::size_t i = 0; i < v.size() && i < 10; ++i) s += "\n  " + v[i];
        if (v.size() > 10) s += "\n  ... " + std::to_string(v.size() - 10) + " more";
        return s;
    };
    EXPECT_TRUE(missing.empty()) << what << ": missing" << show(missing);
    EXPECT_TRUE(extra.empty()) << what << ": not expected" << show(extra);
    EXPECT_TRUE(different.empty()) << what << ": different contents" << show(different);
}

// The tree a launcher of the user's own unpacked, less the record and the
// lock it keeps beside the files (which must be there).
inline Tree unpacked_tree(const std::string& target_dir) {
    Tree t = read_tree(target_dir);
    EXPECT_EQ(t.erase(".satchel-record") + t.erase(".satchel-lock"), 2u)
        << "a launcher of the user's own keeps its record and its lock in " << target_dir;
    return t;
}

inline support::Result satchel_cli(const std::vector<std::string>& args, const support::RunOptions& o = {}) {
    std::vector<std::string> argv = {support::satchel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, o);
}

// The record name the packer gives a relative path.
inline std::string record_name(const std::string& rel) {
    std::string s = rel;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

inline std::uint32_t record_crc(const std::string& contents) {
    std::uint32_t c = support::crc32_of(contents);
    return c == 0 ? 1 : c;
}

struct Listed {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool operator==(const Listed& o) const { return name == o.name && size == o.size && crc == o.crc; }
};

inline std::ostream& operator<<(std::ostream& os, const Listed& l) {
    return os << l.name << " " << l.size << " " << std::hex << l.crc << std::dec;
}

struct Listing {
    std::vector<Listed> records;
    std::string totals;  // the last line
};

// `satchel list` output: two lines about the data, then "SIZE  CRC  NAME"
// lines (the entry's marked '*'), then one line of totals.
inline Listing parse_listing(const std::string& out) {
    Listing l;
    std::istringstream in(out);
    std::string line;
    static const std::regex row(R"(^([* ]) *([0-9]+)  ([0-9a-f]{8})  (.+)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            l.records.push_back({m[4].str(), std::stoull(m[2].str()), std::uint32_t(std::stoul(m[3].str(), nullptr, 16))});
            EXPECT_EQ(m[1].str() == "*", l.records.size() == 1) << "only the first record is the entry: " << line;
        } else {
            l.totals = line;
        }
    }
    return l;
}

// Entries the packer accepts for each target, made of real programs.
inline std::string linux_script() { return "#!/bin/sh\nexit 0\n"; }

// The records a tree should give: the entry first, then the others ordered
// level by level, by the bytes of each name.
inline std::vector<Listed> expected_records(const Tree& tree, const std::string& entry) {
    auto levels = [](const std::string& rel) {
        std::vector<std::string> v;
        std::stringstream s(rel);
        std::string part;
        while (std::getline(s, part, '/')) v.push_back(part);
        return v;
    };
    std::vector<std::string> names;
    for (const auto& [rel, contents] : tree)
        if (rel != entry) names.push_back(rel);
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return levels(a) < levels(b); });
    names.insert(names.begin(), entry);
    std::vector<Listed> out;
    for (const std::string& n : names) out.push_back({record_name(n), tree.at(n).size(), record_crc(tree.at(n))});
    return out;
}

// The sample application for a target (examples/hello), as bytes.
inline std::string hello_program(const std::string& target) {
    std::string path = support::build_dir() + "/examples/" + (support::is_windows(target) ? "hello.exe" : "hello");
    EXPECT_TRUE(fs::exists(path)) << path << " is missing: build the hello_linux and hello_windows targets";
    return support::read_file(path);
}

// Compressible bytes that are not a short repetition: words drawn by a fixed
// generator, so every run makes the same file.
inline std::string text_like(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"satchel", "launcher", "record", "frame", "window", "stream", "cache",
                                  "child",   "spec",     "token",  "crc",   "zstd",   "block",  "name"};
    std::string s;
    s.reserve(size + 16);
    std::uint32_t x = seed ? seed : 1;
    while (s.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s += words[x % 14];
        s += (x >> 8) % 11 == 0 ? '\n' : ' ';
        if ((x >> 12) % 7 == 0) s += std::to_string(x % 100000);
    }
    s.resize(size);
    return s;
}

// A directory that is removed at the end, on tmpfs when the machine has one
// (/dev/shm): there the file system lists a directory in the order of
// creation, newest first, which the reproducibility test relies on.
struct MemoryDir {
    std::string path;
    MemoryDir() {
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : support::build_dir() + "/scratch";
        fs::create_directories(base);
        std::string pattern = base + "/satchel-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data())) path = buf.data();
    }
    ~MemoryDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// The size of the largest file that process pid holds open and that has no
// name (its link in /proc reads "... (deleted)"); 0 when it holds none.
inline std::uintmax_t scratch_size(pid_t pid) {
    std::uintmax_t largest = 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (auto it = fs::directory_iterator(fds, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec, size_ec;
        const fs::path& e = it->path();
        std::string target = fs::read_symlink(e, link_ec).string();
        const std::string deleted = " (deleted)";
        if (link_ec || target.size() < deleted.size() ||
            target.compare(target.size() - deleted.size(), deleted.size(), deleted) != 0)
            continue;
        std::uintmax_t size = fs::file_size(e, size_ec);
        if (!size_ec) largest = std::max(largest, size);
    }
    return largest;
}

}  // namespace packer_test
