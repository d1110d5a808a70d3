#include "packer/image/image.h"

#include "buildcfg/buildcfg.h"
#include "buildcfg/image_config.h"
#include "packer/host/host.h"
#include "packer/host/paths.h"
#include "packer/image/bytes.h"
#include "packer/interrupt.h"
#include "packer/sha256.h"
#include "packer/utf.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace satchel {

ConfigBlock make_config_block(const LauncherConfig& config, std::uint64_t data_size, const std::uint8_t* identity) {
    ConfigBlock block;
    const std::string* values[6] = {&config.spec,    &config.company,      &config.product,
                                    &config.version, &config.file_version, &config.product_version};
    for (int i = 0; i < 6; ++i) {
        block.string_offsets[i] = block.strings.size();
        for (char16_t c : utf8_to_utf16(*values[i]).value_or(u"")) bytes::put16(block.strings, c);
        bytes::put16(block.strings, 0);
    }
    bytes::pad_to(block.strings, 16);
    if (identity) {
        block.stamp_offset = block.strings.size();
        block.strings.append(reinterpret_cast<const char*>(identity), STAMP_IDENTITY_SIZE);
        bytes::pad_to(block.strings, 16);
    }
    block.data_size = data_size;
    return block;
}

std::string find_config_record(const std::string& image, std::uint64_t* offset) {
    const std::string marker(reinterpret_cast<const char*>(IMAGE_CONFIG_MARKER), sizeof IMAGE_CONFIG_MARKER);
    std::size_t at = image.find(marker);
    if (at == std::string::npos) return "it holds no build configuration record";
    if (image.find(marker, at + 1) != std::string::npos) return "it holds more than one build configuration record";
    if (at % 16 != 0 || !bytes::within(at, IMAGE_CONFIG_SIZE, image.size()))
        return "its build configuration record is misplaced";
    // The placeholder as the build links it: the attached data is the record's own.
    if (bytes::get64(image, at + IMAGE_CONFIG_ATTACHED) != IMAGE_CONFIG_PLACEHOLDER)
        return "its build configuration record was filled in already";
    *offset = at;
    return "";
}

void fill_config_record(std::string& image, std::uint64_t record_offset, std::uint64_t record_address,
                        const ConfigBlock& block, std::uint64_t block_address) {
    const std::uint64_t base = block_address - record_address;  // wraps like the launcher's sum
    for (int i = 0; i < 6; ++i)
        bytes::set64(image, record_offset + IMAGE_CONFIG_STRINGS + 8 * std::uint64_t(i), base + block.string_offsets[i]);
    bytes::set64(image, record_offset + IMAGE_CONFIG_ATTACHED, base + block.strings.size());
    bytes::set64(image, record_offset + IMAGE_CONFIG_INPUT_LENGTH, block.data_size - 3);
    bytes::set64(image, record_offset + IMAGE_CONFIG_STAMP, block.stamp_offset ? base + block.stamp_offset : 0);
}

void PeChecksum::add(const char* data, std::size_t n) {
    std::size_t i = 0;
    if (odd_ >= 0 && n > 0) {
        sum_ += std::uint64_t(odd_) | std::uint64_t(static_cast<unsigned char>(data[0])) << 8;
        odd_ = -1;
        i = 1;
    }
    std::uint64_t sum = sum_;
    for (; i + 1 < n; i += 2)
        sum += std::uint64_t(static_cast<unsigned char>(data[i])) | std::uint64_t(static_cast<unsigned char>(data[i + 1])) << 8;
    if (i < n) odd_ = static_cast<unsigned char>(data[i]);
    // Fold now and then; 2^48 words of slack before the sum could overflow.
    sum_ = (sum & 0xFFFFFFFFu) + (sum >> 32);
    length_ += n;
}

std::uint32_t PeChecksum::finish() const {
    std::uint64_t sum = sum_;
    if (odd_ >= 0) sum += std::uint64_t(odd_);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint32_t(sum + length_);
}

namespace {

std::string env_or(const char* name, const std::string& fallback) {
    std::string v = host::environment(name);
    return !v.empty() ? v : fallback;
}

std::string self_dir() {
    std::string dir = host::self_directory();
    return dir.empty() ? std::string(".") : dir;
}

std::string read_whole(const std::string& path, std::string* out) {
    std::ifstream in(host::fs_path(path), std::ios::binary);
    if (!in) return "cannot read it";
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return "cannot read it";
    *out = s.str();
    return "";
}

}  // namespace

std::string launcher_image_path(const std::string& target, bool console) {
    std::string dir = env_or("SATCHEL_LIB_DIR", self_dir() + "/../lib/satchel") + "/" + target;
    if (target == "linux-x64") return dir + "/launcher";
    return dir + (console ? "/launcher-console.exe" : "/launcher.exe");
}

std::string check_output(const std::string& output) {
    std::error_code ec;
    fs::path out_path = fs::absolute(host::fs_path(output), ec);
    if (ec || output.empty()) return "cannot write '" + output + "': not a usable path";
    host::FileStatus st;  // of the output itself: a link there is refused, not followed
    if (host::file_status(host::utf8(out_path), false, &st).empty()) {
        if (st.kind == host::FileKind::link) return "cannot write '" + output + "': it is a symbolic link";
        if (st.kind == host::FileKind::directory) return "cannot write '" + output + "': it is a directory";
        if (st.kind != host::FileKind::regular) return "cannot write '" + output + "': it is not a regular file";
    }
    if (!fs::is_directory(out_path.parent_path(), ec))
        return "cannot write '" + output + "': its directory " + host::utf8(out_path.parent_path()) +
               " does not exist";
    return "";
}

std::string write_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                           const std::string& output, bool console) {
    if (std::string e = validate_config(config); !e.empty()) return e;
    if (std::string e = check_output(output); !e.empty()) return e;
    std::error_code ec;
    if (!fs::is_regular_file(host::fs_path(attached_data_path), ec))
        return "cannot read attached data '" + attached_data_path + "': no such file";
    std::uintmax_t size = fs::file_size(host::fs_path(attached_data_path), ec);
    if (ec) return "cannot read attached data '" + attached_data_path + "': " + ec.message();
    if (size < 3) return "attached data '" + attached_data_path + "' is shorter than its 3-byte header";

    std::string image_path = launcher_image_path(config.target, console), image;
    if (std::string e = read_whole(image_path, &image); !e.empty())
        return "the " + config.target + " launcher image " + image_path + " is missing or unreadable";
    std::array<std::uint8_t, 32> identity{};
    if (config.reuse == "stamp") {
        // The stamp names the attached data by its SHA-256, so that a stamp
        // left by another payload never vouches for this one's files.
        std::ifstream in(host::fs_path(attached_data_path), std::ios::binary);
        std::vector<char> buffer(std::size_t(1) << 20);
        Sha256 hash;
        std::uint64_t read = 0;
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
            hash.add(buffer.data(), std::size_t(in.gcount()));
            read += std::uint64_t(in.gcount());
            if (interrupted()) return "interrupted";
        }
        if (read != size)
            return "cannot read attached data '" + attached_data_path + "': it changed while it was read";
        identity = hash.finish();
    }
    ConfigBlock block = make_config_block(config, size, config.reuse == "stamp" ? identity.data() : nullptr);
    LauncherPlan plan;
    std::string e = config.target == "linux-x64" ? plan_elf_launcher(std::move(image), block, &plan)
                                                 : plan_pe_launcher(std::move(image), config, block, &plan);
    if (!e.empty()) return e.rfind("--icon", 0) == 0 ? e : "the launcher image " + image_path + ": " + e;

    // Written next to the output, then moved into place: never a half-written
    // launcher, and nothing left behind when something fails.
    fs::path out_path = fs::absolute(host::fs_path(output));
    fs::path partial = out_path.parent_path() / host::fs_path("." + host::utf8(out_path.filename()) + ".partial");
    std::string partial_shown = host::utf8(partial);
    std::ofstream out;
    auto fail = [&](const std::string& message) {
        out.close();  // before the removal, which Windows refuses for an open file
        std::error_code ignored;
        fs::remove(partial, ignored);
        return message;
    };
    // A partial file left by an interrupted run is replaced; a link there is
    // removed, never written through.
    host::FileStatus stale;
    if (host::file_status(partial_shown, false, &stale).empty()) {
        if (stale.kind == host::FileKind::directory)
            return "cannot write '" + output + "': " + partial_shown + " is a directory";
        fs::remove(partial, ec);
    }
    out.open(partial, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write '" + output + "': cannot create " + partial_shown);
    std::ifstream in(host::fs_path(attached_data_path), std::ios::binary);
    if (!in) return fail("cannot read attached data '" + attached_data_path + "'");
    PeChecksum checksum;
    auto emit = [&](const char* p, std::size_t n) {
        checksum.add(p, n);
        out.write(p, std::streamsize(n));
    };
    emit(plan.head.data(), plan.head.size());
    std::vector<char> buffer(std::size_t(1) << 20);
    for (std::uint64_t left = plan.data_size; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, buffer.size()));
        if (!in.read(buffer.data(), std::streamsize(n)))
            return fail("cannot read attached data '" + attached_data_path + "': it changed while it was read");
        emit(buffer.data(), n);
        left -= n;
        if (interrupted()) return fail("interrupted");
    }
    emit(plan.tail.data(), plan.tail.size());
    if (plan.checksum_at) {
        std::string field;
        bytes::put32(field, checksum.finish());
        out.seekp(std::streamoff(plan.checksum_at));
        out.write(field.data(), 4);
    }
    out.close();
    if (!out) return fail("cannot write '" + output + "': " + std::strerror(errno));
    fs::permissions(partial, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    // Checked again just before the rename: whatever appeared at the output
    // meanwhile is not replaced unless it is a regular file, and what is moved
    // there is the file written here.
    if (std::string e2 = check_output(output); !e2.empty()) return fail(e2);
    host::FileStatus written;
    if (!host::file_status(partial_shown, false, &written).empty() || written.kind != host::FileKind::regular)
        return fail("cannot write '" + output + "': " + partial_shown + " was replaced while it was written");
    fs::rename(partial, out_path, ec);
    if (ec) return fail("cannot write '" + output + "': " + ec.message());
    return "";
}

}  // namespace satchel
