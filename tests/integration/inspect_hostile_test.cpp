// `satchel list` over launchers whose ELF or PE headers say hostile things:
// offsets and sizes past the end of the file, sums that wrap around, counts
// far larger than the file, a build configuration record that points
// elsewhere.  Each either still finds the attached data (and lists what the
// sound launcher lists) or ends with one line of error; none may crash.
#include "tests/integration/packer_helpers.h"

#include "buildcfg/image_config.h"

#include <cstring>
#include <functional>

using namespace packer_test;

namespace {

// Reads a little-endian number from the highest byte down: for the bytes 34 12, v is 0x12 and then
// 0x1234. The cast to unsigned char keeps a byte such as 0x80 from being sign-extended over the
// bits read so far. The range is not checked, so at + size has to lie within s.
std::uint64_t get(const std::string& s, std::uint64_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + std::uint64_t(i)]);
    return v;
}
// The inverse of get: lowest byte first, bits of v beyond size bytes dropped, the length of s
// unchanged.
void set(std::string& s, std::uint64_t at, int size, std::uint64_t v) {
    for (int i = 0; i < size; ++i) s[at + std::uint64_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Where things are in a launcher, found the plain way.
std::uint64_t record_of(const std::string& f) {
    // The length 16 is given so that the marker is searched as raw bytes; a zero among them would
    // not end it.
    std::size_t at = f.find(std::string(reinterpret_cast<const char*>(IMAGE_CONFIG_MARKER), 16));
    EXPECT_NE(at, std::string::npos);
    return at;
}
// The ELF section header of .satchel.
std::uint64_t elf_satchel_header(const std::string& f) {
    // A section header is 64 bytes, and the number at 0x3E is the index of the section that holds
    // the names: with the table at 1000 and index 5, its header is at 1320. A header starts with
    // the offset of its name within that section. The fields are used as they stand, so a case has
    // to call this before it damages them.
    std::uint64_t shoff = get(f, 0x28, 8), shnum = get(f, 0x3C, 2), names = shoff + 64 * get(f, 0x3E, 2);
    std::uint64_t names_off = get(f, names + 0x18, 8);
    for (std::uint64_t i = 0; i < shnum; ++i)
        if (std::strcmp(f.c_str() + names_off + get(f, shoff + 64 * i, 4), ".satchel") == 0) return shoff + 64 * i;
    ADD_FAILURE() << "no .satchel section";
    return 0;
}
std::uint64_t pe_header(const std::string& f) { return get(f, 0x3C, 4); }
// The PE section header of .satchel.
std::uint64_t pe_satchel_header(const std::string& f) {
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header, whose size stands at pe + 20: with pe 128 and a size of 240 it begins at 392. An
    // entry is 40 bytes and starts with an 8-byte name, which .satchel fills without a closing
    // zero, hence compare over eight bytes and not strcmp.
    std::uint64_t pe = pe_header(f), count = get(f, pe + 6, 2), table = pe + 24 + get(f, pe + 20, 2);
    for (std::uint64_t i = 0; i < count; ++i)
        if (f.compare(table + 40 * i, 8, ".satchel") == 0) return table + 40 * i;
    ADD_FAILURE() << "no .satchel section";
    return 0;
}

struct Hostile {
    const char* name;
    const char* target;
    // Gets a fresh copy of its target's sound launcher and changes it in place; it may also
    // shorten it.
    std::function<void(std::string&)> damage;
    bool still_found;  // the attached data is found all the same
    const char* warning = nullptr;  // what list says about it on standard error, when found
    // The configuration's strings and resources lie where the damaged
    // headers no longer lead: list says they are unreadable, and lists the
    // records as the sound launcher does.
    bool configuration_lost = false;
};

// The largest 64-bit value. Some cases take a little off it, so that adding a size wraps around to
// a small number.
const std::uint64_t HUGE64 = ~std::uint64_t(0);

// Cases that damage only the build configuration record expect the data to be found, since the
// headers still lead to it. For the count from section 0: a zero count in the ELF header means
// that the real one is in the size field of section 0, and 2^62 entries of 64 bytes make 2^68,
// which is 0 in 64 bits, so a table size from a plain multiplication would seem to fit.
const std::vector<Hostile>& cases() {
    static const std::vector<Hostile> all = {
        // ELF
        {"section table past the end", "linux-x64", [](std::string& f) { set(f, 0x28, 8, HUGE64 - 8); }, false},
        {"section count from section 0, huge", "linux-x64",
         [](std::string& f) {
             set(f, 0x3C, 2, 0);
             set(f, get(f, 0x28, 8) + 0x20, 8, std::uint64_t(1) << 62);
         },
         false},
        {"section offset plus size wraps", "linux-x64",
         [](std::string& f) {
             // The offset becomes 2^64 - 16, and adding the size 64 wraps to 48, which a check of
             // the plain sum would take for a place inside the file.
             std::uint64_t h = elf_satchel_header(f);
             set(f, h + 0x18, 8, HUGE64 - 15);
             set(f, h + 0x20, 8, 64);
         },
         false},
        {"section size huge", "linux-x64", [](std::string& f) { set(f, elf_satchel_header(f) + 0x20, 8, HUGE64); },
         false},
        {"section size one byte past the end", "linux-x64",
         [](std::string& f) {
             // The smallest size that is too large: with a file of 1000 bytes and an offset of 900
             // it is 101, which ends at 1001.
             std::uint64_t h = elf_satchel_header(f);
             set(f, h + 0x20, 8, f.size() - get(f, h + 0x18, 8) + 1);
         },
         false},
        {"no section table, program headers past the end", "linux-x64",
         [](std::string& f) {
             set(f, 0x28, 8, 0);
             set(f, 0x20, 8, HUGE64 - 55);
         },
         false},
        {"no section table, program header count huge", "linux-x64",
         [](std::string& f) {
             set(f, 0x28, 8, 0);
             set(f, 0x38, 2, 0xFFFF);
         },
         false},
        {"no section table: found through the program headers", "linux-x64",
         [](std::string& f) { set(f, 0x28, 8, 0); }, true},
        {"record's data position far away", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_ATTACHED, 8, std::uint64_t(1) << 63); }, true},
        {"record's data position wraps to the record", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_ATTACHED, 8, 0); }, true},
        {"record's input length huge", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_INPUT_LENGTH, 8, HUGE64); }, true},
        {"record's input length past the end", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_INPUT_LENGTH, 8, f.size()); }, true},
        {"record's list of fixed arguments far away", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_FIXED_ARGS, 8, std::uint64_t(1) << 62); }, true,
         "its list of fixed arguments does not lie whole in its read-only data"},
        {"record's list of fixed variables wraps below the image", "linux-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_FIXED_ENV, 8, HUGE64 << 40); }, true,
         "its list of fixed variables does not lie whole in its read-only data"},
        {"cut inside the ELF header", "linux-x64", [](std::string& f) { f.resize(40); }, false},
        {"cut inside the section table", "linux-x64",
         [](std::string& f) { f.resize(get(f, 0x28, 8) + 100); }, false},
        // PE
        {"PE header offset past the end", "windows-x64", [](std::string& f) { set(f, 0x3C, 4, 0xFFFFFFF0u); },
         false},
        {"section count huge", "windows-x64", [](std::string& f) { set(f, pe_header(f) + 6, 2, 0xFFFF); }, false},
        {"optional header size huge", "windows-x64",
         [](std::string& f) { set(f, pe_header(f) + 20, 2, 0xFFFF); }, false},
        {"section raw offset past the end", "windows-x64",
         [](std::string& f) { set(f, pe_satchel_header(f) + 20, 4, 0xFFFFFF00u); }, false},
        {"section raw size huge", "windows-x64",
         [](std::string& f) {
             // Both the virtual size at 8 and the raw size at 16 are set, so that neither can
             // serve to limit the other.
             std::uint64_t h = pe_satchel_header(f);
             set(f, h + 8, 4, 0xFFFFFFFFu);
             set(f, h + 16, 4, 0xFFFFFFFFu);
         },
         false},
        {"section virtual address wraps", "windows-x64",
         [](std::string& f) { set(f, pe_satchel_header(f) + 12, 4, 0xFFFFF000u); }, true, nullptr, true},
        {"record's data position far away", "windows-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_ATTACHED, 8, HUGE64 - 2); }, true},
        {"record's input length huge", "windows-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_INPUT_LENGTH, 8, HUGE64 - 3); }, true},
        {"record's list of fixed variables far away", "windows-x64",
         [](std::string& f) { set(f, record_of(f) + IMAGE_CONFIG_FIXED_ENV, 8, std::uint64_t(1) << 62); }, true,
         "its list of fixed variables does not lie whole in its read-only data"},
        {"cut inside the section table", "windows-x64",
         [](std::string& f) { f.resize(pe_header(f) + 24 + get(f, pe_header(f) + 20, 2) + 60); }, false},
        {"cut inside the attached data", "windows-x64",
         [](std::string& f) { f.resize(get(f, pe_satchel_header(f) + 20, 4) + 100); }, false},
    };
    return all;
}

}  // namespace

// Packs one sound launcher per target, keeps its bytes and its listing, and then judges each
// damaged copy against that listing or, where the data is not to be found, by the form of the
// error.
TEST(HostileHeaders, ListEitherFindsTheDataOrSaysWhyInOneLine) {
    support::ScratchDir dir("hostile");
    std::map<std::string, std::string> launchers, listings;
    for (const std::string& target : support::targets()) {
        std::string name = support::is_windows(target) ? "hello.exe" : "hello";
        write_tree(dir / ("app-" + target), {{name, hello_program(target)}, {"a/b.txt", text_like(3000, 3)}});
        std::string out = dir / ("launcher-" + target);
        support::Result p = satchel_cli({"pack", dir / ("app-" + target), "--entry", name, "--output", out,
                                         "--target", target, "--quiet", "--level", "3"});
        ASSERT_EQ(p.status, 0) << p.err;
        launchers[target] = support::read_file(out);
        support::Result l = satchel_cli({"list", out});
        ASSERT_EQ(l.status, 0) << l.err;
        // Taken from a file of another name than the damaged one, so the comparison below also
        // relies on the listing not containing the path.
        listings[target] = l.out;
    }
    for (const Hostile& c : cases()) {
        SCOPED_TRACE(std::string(c.target) + ": " + c.name);
        // A copy, so that damage does not add up from case to case. Both targets named by the
        // cases must have been packed above, because [] on a map gives an empty string for a
        // missing key.
        std::string f = launchers[c.target];
        c.damage(f);
        std::string path = dir / "damaged";
        support::write_file(path, f);
        support::Result r = satchel_cli({"list", path});
        ASSERT_FALSE(r.signaled) << "signal " << r.signal << "\n" << r.err;
        if (c.still_found && c.configuration_lost) {
            EXPECT_EQ(r.status, 0) << r.err;
            // The line break in front ties the match to the start of a line. Cutting there leaves
            // out the configuration, which is expected to differ, and compares the frame and the
            // records.
            auto from_frame = [](const std::string& listing) { return listing.substr(listing.find("\nframe: ")); };
            EXPECT_EQ(from_frame(r.out), from_frame(listings[c.target]));
            EXPECT_NE(r.out.find("\n  spec                   (unreadable)\n"), std::string::npos) << r.out;
        } else if (c.still_found) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, listings[c.target]);
            // A list it cannot read is named on standard error; the records are listed all the same.
            EXPECT_EQ(r.err, c.warning ? "satchel list: '" + path + "': warning: " + c.warning + "\n" : "");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            // rfind limited to position 0 tests how the string begins. With the count of line
            // breaks below, it holds the error to one line that names the command.
            EXPECT_EQ(r.err.rfind("satchel list: ", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}
