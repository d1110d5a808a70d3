#include "packer/tree/digest.h"

#include "packer/host/paths.h"
#include "packer/sha256.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace satchel {

namespace {

namespace fs = std::filesystem;

class Description {
public:
    // One field: its length first, so that no name can pass for another
    // field or for the next entry, whatever bytes it holds.
    void field(const std::string& text) {
        std::string length = std::to_string(text.size()) + ":";
        hash_.add(length.data(), length.size());
        hash_.add(text.data(), text.size());
    }

    // Kind, and for a regular file its size and time, of what p is or leads to.
    void status(const fs::path& p, const fs::file_status& s) {
        std::error_code ec;
        if (fs::is_regular_file(s)) {
            std::uintmax_t size = fs::file_size(p, ec);
            if (ec) return field("unreadable file");
            fs::file_time_type time = fs::last_write_time(p, ec);
            if (ec) return field("unreadable file");
            field("file");
            field(std::to_string(size));
            field(std::to_string(time.time_since_epoch().count()));
        } else if (fs::is_directory(s)) {
            field("directory");
        } else if (s.type() == fs::file_type::not_found) {
            field("missing");
        } else {
            field("other " + std::to_string(int(s.type())));
        }
    }

    // The entry at p, named rel, and everything below it.
    void entry(const fs::path& p, const std::string& rel) {
        std::error_code ec;
        field(rel);
        fs::file_status own = fs::symlink_status(p, ec);
        if (ec && own.type() != fs::file_type::not_found) return field("unreadable");
        if (fs::is_symlink(own)) {
            fs::path target = fs::read_symlink(p, ec);
            field(ec ? std::string("link, unreadable") : "link to " + host::utf8(target));
            fs::file_status led = fs::status(p, ec);
            status(p, led);  // a dangling link describes as missing
            return;
        }
        status(p, own);
        if (fs::is_directory(own)) below(p, rel);
    }

    // The entries of the directory p, in bytewise order of name.
    void below(const fs::path& p, const std::string& rel) {
        std::error_code ec;
        std::vector<std::pair<std::string, fs::path>> names;
        fs::directory_iterator it(p, ec), end;
        for (; !ec && it != end; it.increment(ec)) names.emplace_back(host::utf8(it->path().filename()), it->path());
        if (ec) return field("unreadable directory");
        std::sort(names.begin(), names.end());
        for (const auto& [name, path] : names) entry(path, rel + "/" + name);
    }

    // A path as given: followed when it is a link, so that a link to the
    // directory describes the directory.
    void top(const std::string& given) {
        fs::path p = host::fs_path(given);
        std::error_code ec;
        field("path");
        field(given);
        fs::file_status s = fs::status(p, ec);
        if (ec && s.type() != fs::file_type::not_found) return field("unreadable");
        status(p, s);
        if (fs::is_directory(s)) below(p, "");
    }

    std::string hex() {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (std::uint8_t b : hash_.finish()) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }

private:
    Sha256 hash_;
};

}  // namespace

std::string tree_digest(const std::vector<std::string>& paths) {
    Description d;
    for (const std::string& p : paths) d.top(p);
    return d.hex();
}

int tree_digest_command(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        std::fprintf(stderr, "satchel: %s needs a path: %s PATH...\n", TREE_DIGEST_OPTION, TREE_DIGEST_OPTION);
        return 2;
    }
    std::printf("%s\n", tree_digest(paths).c_str());
    return 0;
}

}  // namespace satchel
