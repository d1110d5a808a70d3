// Launchers written from the prebuilt launcher images: packed with a PATH
// that holds no program and run; their PE and ELF structure read back with
// pefile and readelf; a windows-x64 launcher signed afterwards; the console
// kind beside the GUI kind; outputs the packer must not replace; and 1 GiB of
// attached data.
#include "tests/integration/packer_helpers.h"

#include <fstream>
#include <functional>
#include <sys/stat.h>

using namespace packer_test;

namespace {

// One source for the name: App uses it as the tree's key and as the value of --entry,
// write_large_attached as the name in the record.
std::string hello_name(const std::string& target) { return support::is_windows(target) ? "hello.exe" : "hello"; }

// An application directory with the sample application and one data file.
struct App {
    support::ScratchDir dir;
    std::string app;
    explicit App(const std::string& target) : dir("image") {
        app = dir / "app";
        write_tree(app, {{hello_name(target), hello_program(target)}, {"data/notes.txt", text_like(5000, 7)}});
    }
    support::Result pack(const std::string& target, const std::string& out,
                         const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"pack", app, "--entry", hello_name(target), "--output", out,
                                         "--target", target, "--quiet", "--level", "3", "--shipped"};
        args.insert(args.end(), extra.begin(), extra.end());
        return satchel_cli(args);
    }
};

support::RunOptions launcher_options(const support::ScratchDir& dir) {
    support::RunOptions o;
    // Large finds what its linux-x64 launcher unpacked below this directory; the user's own cache
    // plays no part in it.
    o.env["XDG_CACHE_HOME"] = dir / "cache";
    return o;
}

std::map<std::string, std::string> facts_of(const std::string& text) {
    std::map<std::string, std::string> facts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first tab, so a value may hold further tabs: "checksum", a tab and "right"
        // become facts["checksum"] = "right". A line without a tab is passed over, and a repeated
        // key keeps its last value.
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos) facts[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return facts;
}

}  // namespace

class NoToolchain : public ::testing::TestWithParam<std::string> {};

TEST_P(NoToolchain, PacksWithNothingOnPathAndTheLauncherRuns) {
    const std::string target = GetParam();
    // The packer runs with this PATH in every test (support::run).
    ASSERT_TRUE(fs::is_directory(support::toolless_path()));
    // With a program in that directory the test would prove nothing, so its emptiness is checked
    // before packing.
    ASSERT_TRUE(fs::is_empty(support::toolless_path()));
    App a(target);
    std::string exe = a.dir / "launcher.exe";
    support::Result p = a.pack(target, exe);
    ASSERT_EQ(p.status, 0) << p.err;
    // Nothing but, for windows-x64, the word that hello.exe is a console program in a GUI launcher.
    EXPECT_EQ(p.err, support::is_windows(target)
                         ? "satchel pack: warning: entry '" + a.app + "/hello.exe' is a console program and the "
                           "launcher a GUI one: started from a console, it gets a console window of its own and "
                           "the shell does not wait for it (--console makes a console launcher)\n"
                         : "");
    support::Result r = support::run_launcher(target, exe, {"args", "one two", "three"}, launcher_options(a.dir));
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline in the searched text closes the value: "one two" split at its space would print
    // "one" as argument 2 and fail. The word args is itself argument 1.
    EXPECT_NE(r.out.find("arg[1]=args\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arg[2]=one two\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("arg[3]=three\n"), std::string::npos) << r.out;
}

// GoogleTest takes only letters, digits and underscores in these names, so "linux-x64" with its
// hyphen cannot serve as it is.
INSTANTIATE_TEST_SUITE_P(Targets, NoToolchain, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

// The prebuilt images themselves, started as they are: their placeholder
// configuration leads to no attached data, which they say and end with 2.
class BareImage : public ::testing::TestWithParam<std::string> {};

TEST_P(BareImage, StartsAndFindsNoAttachedDataHeader) {
    const std::string target = GetParam();
    support::ScratchDir dir("bare");
    std::string image = support::build_dir() + "/lib/satchel/" + target +
                        (support::is_windows(target) ? "/launcher.exe" : "/launcher");
    support::RunOptions o = launcher_options(dir);
    // The working directory and the cache directory both lie in dir, so the emptiness check below
    // covers files written to either place.
    o.cwd = dir.path;
    support::Result r = support::run_launcher(target, image, {}, o);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "Error, couldn't find attached data header.\n");
    EXPECT_TRUE(fs::is_empty(dir.path)) << "nothing is created";
    support::Result l = satchel_cli({"list", image});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("without attached data"), std::string::npos) << l.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, BareImage, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

// ---------------------------------------------------------------------------
// Structure, read back by tools that know the formats.

namespace {

// One "key<TAB>value" line per fact about a PE launcher.
const char* READ_PE = R"(
import sys, pefile
data = open(sys.argv[1], 'rb').read()
pe = pefile.PE(data=data)
o = pe.OPTIONAL_HEADER
out = []
def emit(k, v): out.append('%s\t%s' % (k, v))
emit('warnings', len(pe.get_warnings()))
emit('timestamp', pe.FILE_HEADER.TimeDateStamp)
emit('checksum', 'right' if o.CheckSum == pe.generate_checksum() else 'wrong %x, not %x' % (o.CheckSum, pe.generate_checksum()))
emit('dll_characteristics', hex(o.DllCharacteristics))
emit('subsystem', o.Subsystem)
secs = pe.sections
last = secs[-1]
align = lambda v, a: (v + a - 1) // a * a
emit('size_of_image', 'consistent' if o.SizeOfImage == align(last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData), o.SectionAlignment) else 'inconsistent')
emit('file_ends_with_last_section', len(data) == last.PointerToRawData + last.SizeOfRawData)
ordered = all(b.VirtualAddress == align(a.VirtualAddress + max(a.Misc_VirtualSize, a.SizeOfRawData), o.SectionAlignment) for a, b in zip(secs, secs[1:]))
emit('sections_contiguous', ordered)
emit('raw_aligned', all(s.PointerToRawData % o.FileAlignment == 0 and s.SizeOfRawData % o.FileAlignment == 0 for s in secs))
emit('headers_fit', pe.DOS_HEADER.e_lfanew + 24 + pe.FILE_HEADER.SizeOfOptionalHeader + 40 * len(secs) <= o.SizeOfHeaders)
emit('initialized_data_counted', o.SizeOfInitializedData >= last.SizeOfRawData)
names = [s.Name.rstrip(b'\0').decode() for s in secs]
emit('last_section', names[-1])
res = o.DATA_DIRECTORY[2]
emit('resource_directory', 'at the start of the last section' if res.VirtualAddress == last.VirtualAddress and res.Size < last.Misc_VirtualSize else 'elsewhere')
emit('resource_types', ' '.join(str(e.id) for e in pe.DIRECTORY_ENTRY_RESOURCE.entries))
emit('security_directory', o.DATA_DIRECTORY[4].Size)
emit('flags', hex(last.Characteristics))
at = data.find(b'KAY\x28\xb5\x2f\xfd')
holder = [s for s in secs if s.PointerToRawData <= at < s.PointerToRawData + s.SizeOfRawData]
emit('attached_data_in', holder[0].Name.rstrip(b'\0').decode() if holder else 'nowhere')
emit('relocations', o.DATA_DIRECTORY[5].Size > 0)
emit('dlls', ' '.join(sorted(e.dll.decode().lower() for e in pe.DIRECTORY_ENTRY_IMPORT)))
print('\n'.join(out))
)";

}  // namespace

struct PeKind {
    const char* name;
    std::vector<std::string> options;
    // The value of the PE header's Subsystem field: 2 for a GUI program, 3 for a console one.
    int subsystem;
};

class PeStructure : public ::testing::TestWithParam<PeKind> {};

TEST_P(PeStructure, HeadersSectionsChecksumAndResourcesHold) {
    App a("windows-x64");
    std::string exe = a.dir / "launcher.exe";
    ASSERT_EQ(a.pack("windows-x64", exe, GetParam().options).status, 0);
    support::Result r = support::run({"/usr/bin/python3", "-c", READ_PE, exe});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> facts = facts_of(r.out);
    const std::map<std::string, std::string> expected = {
        {"warnings", "0"},
        {"timestamp", "0"},
        {"checksum", "right"},
        {"dll_characteristics", "0x160"},  // high-entropy ASLR, dynamic base, NX
        {"subsystem", std::to_string(GetParam().subsystem)},
        {"size_of_image", "consistent"},
        {"file_ends_with_last_section", "True"},
        {"sections_contiguous", "True"},
        {"raw_aligned", "True"},
        {"headers_fit", "True"},
        {"initialized_data_counted", "True"},
        {"last_section", ".satchel"},
        {"resource_directory", "at the start of the last section"},
        {"resource_types", "3 14 16 24"},  // icons, icon group, version, manifest
        {"security_directory", "0"},
        {"flags", "0x40000040"},  // initialized data, read; never write or execute
        {"attached_data_in", ".satchel"},
        {"relocations", "True"},
        // No user32: a message box loads it from the system directory when one is needed.
        {"dlls", "kernel32.dll msvcrt.dll shell32.dll"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(facts[key], value) << key;
}

INSTANTIATE_TEST_SUITE_P(Kinds, PeStructure,
                         ::testing::Values(PeKind{"windows_gui", {}, 2}, PeKind{"windows_console", {"--console"}, 3}),
                         [](const auto& kind) { return std::string(kind.param.name); });

TEST(ElfStructure, ProgramHeadersAndSectionsHoldAndTheDataIsReadOnly) {
    App a("linux-x64");
    std::string exe = a.dir / "launcher";
    ASSERT_EQ(a.pack("linux-x64", exe).status, 0);
    // -W keeps each header on one line however wide it is, which the expressions below rely on.
    support::Result r = support::run({"readelf", "-lSW", exe});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "readelf complains";
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;

    // The .satchel section and the segment that holds it alone.
    std::string file = support::read_file(exe);
    // The matches hold iterators into r.out, not copies, so r.out must stay unchanged as long as m
    // and loads are read.
    std::smatch m;
    // The groups are the address, the file offset, the size and the flags; the 00 between is the
    // entry size.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\.satchel +PROGBITS +([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) 00 +(\S+))")))
        << r.out;
    std::uint64_t address = std::stoull(m[1], nullptr, 16), offset = std::stoull(m[2], nullptr, 16),
                  size = std::stoull(m[3], nullptr, 16);
    EXPECT_EQ(m[4].str(), "A") << "allocated, neither writable nor executable";
    // Groups 1 to 4 are file offset, virtual address, file size and memory size; the physical
    // address in between is matched but not kept.
    std::regex load(R"(LOAD +0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+) (R?W?E?) )");
    std::vector<std::smatch> loads;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), load); it != std::sregex_iterator(); ++it)
        loads.push_back(*it);
    ASSERT_FALSE(loads.empty());
    // ELF orders loadable segments by address, so the last must be the one with .satchel. Offset,
    // address and size equal to the section's own mean that it holds nothing else.
    const std::smatch& last = loads.back();
    EXPECT_EQ(std::stoull(last[1], nullptr, 16), offset);
    EXPECT_EQ(std::stoull(last[2], nullptr, 16), address);
    EXPECT_EQ(std::stoull(last[3], nullptr, 16), size);
    EXPECT_EQ(std::stoull(last[4], nullptr, 16), size) << "file and memory sizes agree";
    EXPECT_EQ(last[5].str(), "R");
    // i + 1 < size() leaves out the last segment, which is compared above. Another segment may end
    // exactly where .satchel starts.
    for (std::size_t i = 0; i + 1 < loads.size(); ++i)
        EXPECT_LE(std::stoull(loads[i][2], nullptr, 16) + std::stoull(loads[i][4], nullptr, 16), address)
            << "every other segment ends below .satchel";
    // The searched bytes are "KAY" and the magic number of a Zstandard frame. npos is ruled out
    // first because, as the largest value, it would pass the lower bound that follows.
    std::size_t at = file.find(std::string("KAY\x28\xb5\x2f\xfd", 7));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(at, offset);
    EXPECT_LT(at, offset + size) << "the attached data lies in .satchel";
    // The search goes on one byte after the match and must find nothing: the mark occurs once in
    // the file.
    EXPECT_EQ(file.find(std::string("KAY\x28\xb5\x2f\xfd", 7), at + 1), std::string::npos);
}

// ---------------------------------------------------------------------------
// Authenticode signing after packing.

TEST(SignedWindows, SignsVerifiesRunsAndStaysReadable) {
    App a("windows-x64");
    std::string exe = a.dir / "launcher.exe", signed_exe = a.dir / "signed.exe";
    ASSERT_EQ(a.pack("windows-x64", exe).status, 0);
    // A self-signed certificate is its own authority, so verify below takes the same cert.pem as
    // its CA file. -nodes leaves the key unencrypted, so that osslsigncode needs no passphrase.
    support::Result cert = support::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                         a.dir / "key.pem", "-out", a.dir / "cert.pem", "-days", "2", "-subj",
                                         "/CN=satchel test signer"});
    ASSERT_EQ(cert.status, 0) << cert.err;
    support::Result sign = support::run({"osslsigncode", "sign", "-certs", a.dir / "cert.pem", "-key",
                                         a.dir / "key.pem", "-h", "sha256", "-in", exe, "-out", signed_exe});
    ASSERT_EQ(sign.status, 0) << sign.out << sign.err;
    support::Result verify =
        support::run({"osslsigncode", "verify", "-CAfile", a.dir / "cert.pem", "-in", signed_exe});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Signature verification: ok"), std::string::npos) << verify.out;
    EXPECT_GT(fs::file_size(signed_exe), fs::file_size(exe)) << "the certificate table follows the image";

    support::Result run = support::run_launcher("windows-x64", signed_exe, {"args", "signed"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("arg[2]=signed\n"), std::string::npos) << run.out;

    // The listing is the same but for the signature, which list sees.
    support::Result list_plain = satchel_cli({"list", exe}), list_signed = satchel_cli({"list", signed_exe});
    EXPECT_EQ(list_signed.status, 0) << list_signed.err;
    // The two files differ in name and size, and the comparison below lets neither show in the
    // listing.
    std::string expected = list_plain.out;
    const std::string unsigned_line = "\n  signature              no\n";
    // replace() at npos would throw, so the line's presence is asserted first. The newlines at
    // both ends make it match as a whole line.
    ASSERT_NE(expected.find(unsigned_line), std::string::npos) << expected;
    expected.replace(expected.find(unsigned_line), unsigned_line.size(), "\n  signature              yes\n");
    EXPECT_EQ(list_signed.out, expected);
    support::Result v = satchel_cli({"verify", "--quiet", signed_exe});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find(", signature yes\n"), std::string::npos) << v.out;
    // The attached data must still be found with the certificate table behind it, and give back
    // the directory that App wrote.
    support::Result x = satchel_cli({"extract", "--quiet", signed_exe, a.dir / "out"});
    EXPECT_EQ(x.status, 0) << x.err;
    expect_same_tree(read_tree(a.app), read_tree(a.dir / "out"), "extracted from the signed launcher");
}

// ---------------------------------------------------------------------------
// The console kind beside the GUI kind.

TEST(ConsoleWindows, BothKindsPassOutputAndArgumentsAlike) {
    App a("windows-x64");
    // One path for both kinds in turn: the child's argument 0 is the
    // launcher's own path.
    std::string exe = a.dir / "launcher.exe";
    const std::vector<std::string> args = {"args", "two words", "quote\"inside", "back\\\\", ""};
    std::map<std::string, std::string> out;
    std::string gui_bytes;
    // The GUI kind must come first: its round fills gui_bytes, which the console round compares
    // with to show that --console changes the file.
    for (const char* kind : {"gui", "console"}) {
        SCOPED_TRACE(kind);
        bool console = std::string(kind) == "console";
        ASSERT_EQ(a.pack("windows-x64", exe, console ? std::vector<std::string>{"--console"} : std::vector<std::string>{}).status, 0);
        if (!console) gui_bytes = support::read_file(exe);
        else EXPECT_NE(support::read_file(exe), gui_bytes);
        // A raw command line (winrun) gives the child the same arguments.
        support::Result r = support::run_launcher("windows-x64", exe, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("arg[2]=two words\n"), std::string::npos) << r.out;
        out[kind] = r.out;

        // Started by Wine's own loader, the child's standard output reaches
        // the launcher's caller in both kinds, and its exit status comes back.
        support::RunOptions w;
        w.env["SATCHEL_BUILD_DIR"] = support::build_dir();
        // A status other than 0 is asked for, since a launcher that lost the child's status could
        // still end with 0.
        support::Result started = support::run({SATCHEL_WINE_RUN, exe, "report", "7"}, w);
        EXPECT_EQ(started.status, 7) << started.err;
        EXPECT_NE(started.out.find("arg[1]=report\n"), std::string::npos) << started.out;
    }
    EXPECT_EQ(out["gui"], out["console"]);
}
TEST(ConsoleLinux, Refused) {
    App a("linux-x64");
    std::string out = a.dir / "launcher";
    support::Result r = a.pack("linux-x64", out, {"--console"});
    EXPECT_EQ(r.status, 1);
    // rfind() with position 0 tests for a prefix and does not search on. Together with the single
    // newline this asks for one line of error text.
    EXPECT_EQ(r.err.rfind("satchel pack: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // symlink_status() looks at the name itself, so even a dangling link left at out would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(out)));
}

// ---------------------------------------------------------------------------
// What lies at --output already.

TEST(Output, OnlyARegularFileIsReplacedAndNothingElseIsTouched) {
    App a("linux-x64");
    // Kept apart from the application's directory, so that the final listing shows what this test
    // made and what pack left.
    support::ScratchDir out_dir("outputs");
    support::write_file(out_dir / "kept.txt", "kept");
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
        const char* says;
    };
    // Opening a FIFO for writing waits for a reader, and there is none here, so a packer that
    // opened the output before looking at its type would hang. The two links differ in whether
    // anything lies behind them. /dev/null exists already, so its make does nothing.
    const std::vector<Case> cases = {
        {"fifo", out_dir / "fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"link to a file", out_dir / "link", [&](const std::string& p) { fs::create_symlink(out_dir / "kept.txt", p); },
         "symbolic link"},
        {"dangling link", out_dir / "dangling", [&](const std::string& p) { fs::create_symlink(out_dir / "none", p); },
         "symbolic link"},
        {"directory", out_dir / "dir", [](const std::string& p) { fs::create_directory(p); }, "directory"},
        {"device", "/dev/null", [](const std::string&) {}, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        // symlink_status() does not follow links, so the comparison after the run notices a link
        // that was replaced by a file.
        fs::file_status before = fs::symlink_status(c.path);
        support::Result r = a.pack("linux-x64", c.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(fs::symlink_status(c.path).type(), before.type());
    }
    // kept.txt lies behind "link" and none behind "dangling", so writing through either link would
    // show here.
    EXPECT_EQ(support::read_file(out_dir / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(out_dir / "none"));
    for (const auto& e : fs::directory_iterator(out_dir.path))
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();

    // A regular file is replaced, through a partial file that does not
    // remain; a link planted where a partial file used to go is neither
    // written through nor used: it stays as it was.
    std::string plain = out_dir / "plain";
    support::write_file(plain, "old");
    fs::create_symlink(out_dir / "kept.txt", out_dir / ".plain.partial");
    ASSERT_EQ(a.pack("linux-x64", plain).status, 0);
    EXPECT_NE(support::read_file(plain), "old");
    EXPECT_TRUE(fs::is_symlink(out_dir / ".plain.partial"));
    EXPECT_EQ(support::read_file(out_dir / "kept.txt"), "kept");
    // The test removes its own planted link, so a .partial name in the listing below would be
    // pack's.
    fs::remove(out_dir / ".plain.partial");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out_dir.path)) left.push_back(e.path().filename().string());
    // The order in which a directory is read is unspecified, so the names are sorted before they
    // are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dangling", "dir", "fifo", "kept.txt", "link", "plain"}));
}

// ---------------------------------------------------------------------------
// 1 GiB of attached data.

namespace {

// Attached data of exactly `total` bytes whose frame holds the sample
// application and a file of zero bytes as large as fits, in raw (stored)
// blocks.  Zero stretches are left as holes, so the file takes little disk.
void write_large_attached(const std::string& path, const std::string& target, std::uint64_t total,
                                   std::uint64_t* big_size) {
    const std::string hello = hello_program(target);
    const std::uint64_t block = 128 * 1024;
    const std::string name = hello_name(target);
    std::string head_records = support::record_bytes({{std::u16string(name.begin(), name.end()), hello}}, false);
    // Header (3), frame header (6), blocks of 3 + up to 128 KiB, trailer (16).
    const std::uint64_t blocks = (total - 25 + block + 2) / (block + 3);
    // blocks is what the 25 fixed bytes leave of total, divided by block + 3 and rounded up. For
    // 2^30 that is 1073741799 / 131075, rounded up to 8192, and content is 1073741799 - 24576 =
    // 1073717223 bytes.
    const std::uint64_t content = total - 25 - 3 * blocks;  // the decompressed record sequence
    // Counts the blocks again from content: for 2^30, 8191 full ones and a last one of 106471
    // bytes. With a mismatch the loop below would write another number of block headers than was
    // subtracted here, and the file would not come to total.
    EXPECT_EQ((content + block - 1) / block, blocks);
    const std::u16string big_name = u"big.bin";
    // For "big.bin" these are 16 bytes of UTF-16 name with its terminator, 8 of size, 4 of CRC and
    // 2 of the end record: 30 beside head_records.
    const std::uint64_t fixed = head_records.size() + 2 * (big_name.size() + 1) + 8 + 4 + 2;  // + end record
    // The subtraction is unsigned, so total must be large enough for content to exceed fixed, or
    // zeros wraps around.
    const std::uint64_t zeros = content - fixed;
    *big_size = zeros;
    std::string big_header;
    // Low byte first, as in the size and the CRC below: 'b' becomes 62 00.
    for (char16_t c : big_name) big_header += {char(c & 0xFF), char(c >> 8)};
    big_header += std::string(2, '\0');
    for (int i = 0; i < 8; ++i) big_header += char((zeros >> (8 * i)) & 0xFF);
    // CRC-32 of the zero bytes.
    std::uint32_t crc = 0;
    {
        // The update step lacks the usual XOR with the data byte because the data bytes are 0. It
        // still runs once per byte, about a thousand million times for 1 GiB.
        std::uint64_t left = zeros;
        std::uint32_t c = 0xFFFFFFFFu;
        static std::uint32_t table[256];
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t t = i;
            for (int k = 0; k < 8; ++k) t = (t & 1) ? 0xEDB88320u ^ (t >> 1) : t >> 1;
            table[i] = t;
        }
        while (left--) c = table[c & 0xFF] ^ (c >> 8);
        crc = c ^ 0xFFFFFFFFu;
        // A CRC of 0 is stored as 1, so the field does not hold 0.
        if (crc == 0) crc = 1;
    }
    for (int i = 0; i < 4; ++i) big_header += char((crc >> (8 * i)) & 0xFF);
    const std::string before = head_records + big_header;  // then zeros, then the end record (2 zero bytes)

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write("KAY", 3);
    // The last byte gives the window: 0x38 >> 3 is 7, and 10 + 7 = 17. That is 128 KiB, the same
    // as block; the format allows no block larger than the window.
    const unsigned char frame_header[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no checksum, window 2^17
    out.write(reinterpret_cast<const char*>(frame_header), 6);
    std::uint64_t done = 0;
    while (done < content) {
        std::uint64_t n = std::min(block, content - done);
        // From bit 0 up: the last-block flag, two bits of type (0 for raw), then the size. A full
        // block gives 131072 << 3 = 0x100000, written as 00 00 10. Without the flag on the final
        // block a decoder would read the trailer as another block.
        std::uint32_t h = std::uint32_t(n << 3) | (done + n == content ? 1u : 0u);  // raw block
        char hb[3] = {char(h & 0xFF), char((h >> 8) & 0xFF), char((h >> 16) & 0xFF)};
        out.write(hb, 3);
        if (done < before.size()) {
            // before holds the whole sample program and can be longer than one block. It is then
            // written in pieces of n bytes, and the block in which it ends is filled up with a
            // hole.
            std::uint64_t k = std::min<std::uint64_t>(n, before.size() - done);
            out.write(before.data() + done, std::streamsize(k));
            // Seeking past the end writes nothing; the gap reads as zeros once something is
            // written behind it.
            out.seekp(std::streamoff(n - k), std::ios::cur);
        } else {
            out.seekp(std::streamoff(n), std::ios::cur);  // zeros (and the end record's two zero bytes)
        }
        done += n;
    }
    // Closing first writes out what the stream still buffers. The last seek did not lengthen the
    // file, so resize_file() has to add the closing zeros together with the trailer.
    out.close();
    fs::resize_file(path, total);  // the 16 trailing bytes: zeros, never interpreted
}

}  // namespace

class Large : public ::testing::TestWithParam<std::string> {};

TEST_P(Large, OneGibibyteOfAttachedDataPacksAndUnpacks) {
    const std::string target = GetParam();
    support::ScratchDir dir("large");
    const std::uint64_t total = std::uint64_t(1) << 30;
    std::uint64_t big = 0;
    write_large_attached(dir / "attached.bin", target, total, &big);
    ASSERT_EQ(fs::file_size(dir / "attached.bin"), total);
    std::string exe = dir / "launcher.exe";
    std::vector<std::string> extra;
    support::RunOptions o = launcher_options(dir);
    // Without --spec, the linux-x64 launcher unpacks to this path below the XDG_CACHE_HOME set in
    // o.
    std::string unpacked = dir / "cache/SORVAN-Studio-Setup/1.43.2";
    if (support::is_windows(target)) {
        unpacked = dir / "target";
        // The launcher gets the Windows form of the path; unpacked keeps the host's form for the
        // checks below.
        extra = {"--spec", support::wine_path(unpacked)};
    }
    support::pack_attached(target, dir / "attached.bin", exe, extra);
    ASSERT_GT(fs::file_size(exe), total);
    fs::remove(dir / "attached.bin");  // bounded disk use: the launcher and what it unpacks

    support::Result r = support::run_launcher(target, exe, {"args", "large"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("arg[2]=large\n"), std::string::npos) << r.out;
    // big was worked out while the data was written, so a file that was cut short is noticed here.
    EXPECT_EQ(fs::file_size(unpacked + "/big.bin"), big);
    // verify needs the launcher alone, so the large unpacked file can go before it starts.
    fs::remove(unpacked + "/big.bin");
    support::Result v = satchel_cli({"verify", "--quiet", exe});
    EXPECT_EQ(v.status, 0) << v.err;
}

INSTANTIATE_TEST_SUITE_P(Targets, Large, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });
