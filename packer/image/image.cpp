#include "packer/image/image.h"

#include "buildcfg/buildcfg.h"
#include "buildcfg/image_config.h"
#include "packer/host/host.h"
#include "packer/host/paths.h"
#include "packer/image/bytes.h"
#include "packer/interrupt.h"
#include "packer/sha256.h"
#include "packer/utf.h"

#include <algorithm>
#include <array>
#include <filesystem>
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
    // A list: its count, then its strings (buildcfg/image_config.h).
    auto put_list = [&](const std::vector<std::string>& list, std::uint64_t* offset) {
        if (list.empty()) return;
        *offset = block.strings.size();
        bytes::put16(block.strings, list.size());
        for (const std::string& text : list) {
            for (char16_t c : utf8_to_utf16(text).value_or(u"")) bytes::put16(block.strings, c);
            bytes::put16(block.strings, 0);
        }
    };
    put_list(config.fixed_args, &block.fixed_args_offset);
    put_list(config.fixed_env, &block.fixed_env_offset);
    bytes::pad_to(block.strings, 16);
    if (identity && config.reuse == "stamp") {
        block.stamp_offset = block.strings.size();
        block.strings.append(reinterpret_cast<const char*>(identity), STAMP_IDENTITY_SIZE);
        bytes::pad_to(block.strings, 16);
    }
    if (identity && config.has_settings()) {
        block.settings_offset = block.strings.size();
        std::uint32_t options = (config.error_window ? SETTING_ERROR_WINDOW : 0) | (config.prune ? SETTING_PRUNE : 0) |
                                (config.decode_ahead ? SETTING_DECODE_AHEAD : 0);
        bytes::put32(block.strings, options);
        bytes::put32(block.strings, config.keep_versions);
        block.strings.append(8, '\0');
        block.strings.append(reinterpret_cast<const char*>(identity), STAMP_IDENTITY_SIZE);
        bytes::pad_to(block.strings, 16);
    }
    block.data_size = data_size;
    return block;
}

// Sets *offset only on success. The marker must occur exactly once, since with two matches there
// would be no telling which one the launcher reads.
std::string find_config_record(const std::string& image, std::uint64_t* offset) {
    const std::string marker(reinterpret_cast<const char*>(IMAGE_CONFIG_MARKER), sizeof IMAGE_CONFIG_MARKER);
    std::size_t at = image.find(marker);
    if (at == std::string::npos) return "it holds no build configuration record";
    // Searching from at + 1 rather than past the marker also catches an overlapping second match.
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
    bytes::set64(image, record_offset + IMAGE_CONFIG_FIXED_ARGS, block.fixed_args_offset ? base + block.fixed_args_offset : 0);
    bytes::set64(image, record_offset + IMAGE_CONFIG_FIXED_ENV, block.fixed_env_offset ? base + block.fixed_env_offset : 0);
    bytes::set64(image, record_offset + IMAGE_CONFIG_STAMP, block.stamp_offset ? base + block.stamp_offset : 0);
    bytes::set64(image, record_offset + IMAGE_CONFIG_SETTINGS, block.settings_offset ? base + block.settings_offset : 0);
}

// Sums the stream as little-endian 16-bit words, whatever the sizes of the pieces. A piece may end
// in the middle of a word, so its last byte waits in odd_ as the low half of the next word; -1
// means none is waiting. The bytes 01 02 03 give the word 0x0201 and leave 03 waiting, however
// they are split.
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

// A byte still waiting counts as a word whose high half is zero. Carries are folded in until 16
// bits remain, so 0x1FFFF becomes 0x10000 and then 1, and the length in bytes is added last,
// unfolded.
std::uint32_t PeChecksum::finish() const {
    std::uint64_t sum = sum_;
    if (odd_ >= 0) sum += std::uint64_t(odd_);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return std::uint32_t(sum + length_);
}

namespace {

// A variable set to the empty string counts as not set.
std::string env_or(const char* name, const std::string& fallback) {
    std::string v = host::environment(name);
    return !v.empty() ? v : fallback;
}

// Falls back to the current directory when the packer's own directory is not known.
std::string self_dir() {
    std::string dir = host::self_directory();
    return dir.empty() ? std::string(".") : dir;
}

// The whole of a file, or the system's reason why not.
std::string read_whole(const std::string& path, std::string* out) {
    host::File in;
    if (std::string e = in.open_read(path); !e.empty()) return e;
    out->clear();
    std::vector<char> buffer(std::size_t(1) << 16);
    // The bytes are appended in the loop's step, so out->size() is both the amount read and the
    // next read position. Short reads are harmless; only a read of 0 bytes ends the loop.
    for (std::size_t got = 0;; out->append(buffer.data(), got)) {
        if (std::string e = in.read_at(buffer.data(), buffer.size(), out->size(), &got); !e.empty()) return e;
        if (got == 0) return "";
    }
}

std::string shown_path(const std::string& path) {
    // Normalising folds the "/../" of the default image path out of messages. It works on the text
    // alone, and the file is still opened by the path as built.
    return bytes_for_display(host::utf8(host::fs_path(path).lexically_normal()));
}

// The image for config, read and planned around attached data of data_size
// bytes.
std::string plan_launcher(const LauncherConfig& config, bool console, std::uint64_t data_size,
                          const std::uint8_t* identity, LauncherPlan* plan) {
    std::string image_path = launcher_image_path(config.target, console), image;
    if (std::string e = read_whole(image_path, &image); !e.empty()) {
        std::string where = host::environment("SATCHEL_LIB_DIR").empty()
                                ? "the packer looks for it in lib/satchel/ beside the directory that holds the "
                                  "packer; set SATCHEL_LIB_DIR to a directory that holds " +
                                      config.target + "/ to use another"
                                : "it is looked for in SATCHEL_LIB_DIR, which must hold " + config.target + "/";
        return "the " + config.target + " launcher image '" + shown_path(image_path) + "' cannot be read: " + e +
               " (" + where + ")";
    }
    ConfigBlock block =
        make_config_block(config, data_size, config.reuse == "stamp" || config.has_settings() ? identity : nullptr);
    std::string e = config.target == "linux-x64" ? plan_elf_launcher(std::move(image), block, plan)
                                                 : plan_pe_launcher(std::move(image), config, block, plan);
    if (!e.empty()) return e.rfind("--", 0) == 0 ? e : "the launcher image '" + shown_path(image_path) + "': " + e;
    return "";
}

}  // namespace

// Only the Windows target has separate console and GUI images; console is ignored for linux-x64.
std::string launcher_image_path(const std::string& target, bool console) {
    std::string dir = env_or("SATCHEL_LIB_DIR", self_dir() + "/../lib/satchel") + "/" + target;
    if (target == "linux-x64") return dir + "/launcher";
    return dir + (console ? "/launcher-console.exe" : "/launcher.exe");
}

std::string check_output(const host::OutputFile& output) {
    const std::string& shown = output.path();
    host::FileStatus st;  // of the output itself: a link there is refused, not followed
    bool missing = false;
    if (std::string e = output.look(&st, &missing); !e.empty()) return "cannot write '" + shown + "': " + e;
    if (missing) return "";
    if (st.kind == host::FileKind::link) return "cannot write '" + shown + "': it is a symbolic link";
    if (st.kind == host::FileKind::directory) return "cannot write '" + shown + "': it is a directory";
    if (st.kind != host::FileKind::regular) return "cannot write '" + shown + "': it is not a regular file";
    return "";
}

std::string stage_output(const std::string& output, host::OutputFile* staged) {
    if (output.empty()) return "cannot write '': not a usable path";
    if (std::string e = staged->reach(output); !e.empty()) return "cannot write '" + output + "': " + e;
    if (std::string e = check_output(*staged); !e.empty()) return e;
    if (std::string e = staged->stage(); !e.empty()) return "cannot create '" + output + "': " + e;
    return "";
}

std::string stage_scratch(host::OutputFile& output, host::File* scratch) {
    if (std::string e = output.make_scratch(scratch); !e.empty())
        return "cannot make a scratch file beside '" + output.path() + "' for the attached data: " + e;
    return "";
}

// A dry run of the planning: it reads the image and builds the plan, then discards it, so a bad
// configuration or image shows up without any attached data. Size 3 is the smallest that
// write_launcher accepts, and the zero identity only takes up the stamp's room.
std::string check_launcher(const LauncherConfig& config, bool console) {
    if (std::string e = validate_config(config); !e.empty()) return e;
    if (std::string e = check_fixed(config); !e.empty()) return e;
    LauncherPlan plan;
    const std::array<std::uint8_t, STAMP_IDENTITY_SIZE> none{};
    return plan_launcher(config, console, 3, none.data(), &plan);
}

std::string write_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                           host::OutputFile& output, bool console) {
    host::File in;
    host::FileStatus st;
    // Looked at first: a FIFO given as the attached data is refused, not waited on.
    if (std::string e = host::file_status(attached_data_path, true, &st); !e.empty())
        return "cannot read attached data '" + attached_data_path + "': " + e;
    if (st.kind != host::FileKind::regular)
        return "cannot read attached data '" + attached_data_path + "': it is " + host::kind_name(st.kind);
    if (std::string e = in.open_read(attached_data_path); !e.empty())
        return "cannot read attached data '" + attached_data_path + "': " + e;
    return write_launcher(config, in, "attached data '" + attached_data_path + "'", output, console);
}

std::string write_launcher(const LauncherConfig& config, const host::File& in, const std::string& data_shown,
                           host::OutputFile& output, bool console) {
    if (std::string e = validate_config(config); !e.empty()) return e;
    if (std::string e = check_fixed(config); !e.empty()) return e;
    const std::string shown = output.path();
    const std::string cannot_read = "cannot read " + data_shown + ": ";
    host::FileStatus st;
    if (std::string e = in.status(&st); !e.empty()) return cannot_read + e;
    if (st.kind != host::FileKind::regular) return cannot_read + "it is " + host::kind_name(st.kind);
    if (st.size < 3) return data_shown + " is shorter than its 3-byte header";
    std::array<std::uint8_t, STAMP_IDENTITY_SIZE> identity{};
    if (config.reuse == "stamp" || config.has_settings()) {
        // The stamp and the record of an unpack name the attached data by its
        // SHA-256, so that what another payload left never passes for this
        // one's.
        std::vector<char> buffer(std::size_t(1) << 20);
        Sha256 hash;
        for (std::uint64_t at = 0; at < st.size;) {
            std::size_t n = std::size_t(std::min<std::uint64_t>(st.size - at, buffer.size())), got = 0;
            if (std::string e = in.read_at(buffer.data(), n, at, &got); !e.empty())
                return cannot_read + e;
            if (got == 0) return cannot_read + "it changed while it was read";
            hash.add(buffer.data(), got);
            at += got;
            if (interrupted()) return "interrupted";
        }
        identity = hash.finish();
    }
    LauncherPlan plan;
    if (std::string e = plan_launcher(config, console, st.size, identity.data(), &plan); !e.empty()) return e;

    // Written to the staged file, then moved into place: never a half-written
    // launcher, and nothing left behind when something fails (the caller's
    // OutputFile removes what was not committed).
    auto write_error = [&](const std::string& e) { return "cannot write '" + shown + "': " + e; };
    PeChecksum checksum;
    auto emit = [&](const char* p, std::size_t n) {
        checksum.add(p, n);
        return output.write_all(p, n);
    };
    if (std::string e = emit(plan.head.data(), plan.head.size()); !e.empty()) return write_error(e);
    std::vector<char> buffer(std::size_t(1) << 20);
    std::uint64_t at = 0;
    for (std::uint64_t left = plan.data_size; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(left, buffer.size())), got = 0;
        if (std::string e = in.read_at(buffer.data(), n, at, &got); !e.empty())
            return cannot_read + e;
        if (got == 0) return cannot_read + "it changed while it was read";
        if (std::string e = emit(buffer.data(), got); !e.empty()) return write_error(e);
        left -= got;
        at += got;
        if (interrupted()) return "interrupted";
    }
    if (std::string e = emit(plan.tail.data(), plan.tail.size()); !e.empty()) return write_error(e);
    if (plan.checksum_at) {
        std::string field;
        bytes::put32(field, checksum.finish());
        if (std::string e = output.write_at(field.data(), 4, plan.checksum_at); !e.empty()) return write_error(e);
    }
    // Checked again just before the rename: whatever appeared at the output
    // meanwhile is not replaced unless it is a regular file.
    if (std::string e = check_output(output); !e.empty()) return e;
    if (std::string e = output.commit(); !e.empty()) return write_error(e);
    return "";
}

}  // namespace satchel
