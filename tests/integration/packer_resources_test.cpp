// The resources of a windows-x64 launcher, read back from the executable with
// pefile: the manifest's declarations, every version string and number, and
// the icon group with its images.
#include "tests/integration/packer_helpers.h"
#include "packer/image/icon.h"

using namespace packer_test;

namespace {

// Prints one "key<TAB>value" line per fact; binary data as hex.
const char* READ_RESOURCES = R"(
import sys, pefile, struct
import xml.etree.ElementTree as ET
pe = pefile.PE(sys.argv[1])
out = []
def emit(k, v): out.append(k + '\t' + str(v))
emit('timestamp', pe.FILE_HEADER.TimeDateStamp)
emit('subsystem', pe.OPTIONAL_HEADER.Subsystem)
data = {}
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    for n in t.directory.entries:
        for lang in n.directory.entries:
            e = lang.data.struct
            data[(t.id, n.id)] = pe.get_data(e.OffsetToData, e.Size)
manifests = [v for (t, n), v in data.items() if t == 24]
emit('manifests', len(manifests))
ns = {'a1': 'urn:schemas-microsoft-com:asm.v1', 'a3': 'urn:schemas-microsoft-com:asm.v3',
      'c': 'urn:schemas-microsoft-com:compatibility.v1', 'ws': 'http://schemas.microsoft.com/SMI/2016/WindowsSettings'}
root = ET.fromstring(manifests[0])
emit('executionLevel', root.find('a3:trustInfo/a3:security/a3:requestedPrivileges/a3:requestedExecutionLevel', ns).get('level'))
ident = root.find('a1:dependency/a1:dependentAssembly/a1:assemblyIdentity', ns)
emit('dependency', ident.get('name') + ' ' + ident.get('version'))
for os_ in root.findall('c:compatibility/c:application/c:supportedOS', ns):
    emit('supportedOS', os_.get('Id'))
emit('longPathAware', root.find('a3:application/a3:windowsSettings/ws:longPathAware', ns).text)
# The version resource, walked node by node: length, value length, type, key, value, children.
def nodes(blob, at, end):
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from('<HHH', blob, at)
        if length == 0: break
        key_end = at + 6
        while blob[key_end:key_end + 2] != b'\0\0': key_end += 2
        key = blob[at + 6:key_end].decode('utf-16-le')
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        yield key, blob[value_at:value_at + value_size], kind, (value_at + value_size + 3) & ~3, at + length
        at = (at + length + 3) & ~3
version = [v for (t, n), v in data.items() if t == 16][0]
for key, value, kind, children, end in nodes(version, 0, len(version)):
    ms, ls, pms, pls = struct.unpack_from('<IIII', value, 8)
    emit('fileVersion', '%d.%d.%d.%d' % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
    emit('productVersion', '%d.%d.%d.%d' % (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF))
    for key, value, kind, c, e in nodes(version, children, end):
        if key != 'StringFileInfo': continue
        for table, _, _, c2, e2 in nodes(version, c, e):
            for name, text, _, _, _ in nodes(version, c2, e2):
                emit('string.' + name, text.decode('utf-16-le').rstrip('\0'))
groups = [v for (t, n), v in data.items() if t == 14]
emit('groups', len(groups))
g = groups[0]
count = struct.unpack_from('<H', g, 4)[0]
for i in range(count):
    w, h, colors, _, planes, bits, size, icon_id = struct.unpack_from('<BBBBHHIH', g, 6 + 14 * i)
    emit('icon', '%d %d %d %d %s' % (w, h, bits, size, data[(3, icon_id)].hex()))
print('\n'.join(out))
)";

std::multimap<std::string, std::string> read_resources(const std::string& exe) {
    support::Result r = support::run({"/usr/bin/python3", "-c", READ_RESOURCES, exe});
    EXPECT_EQ(r.status, 0) << r.err;
    std::multimap<std::string, std::string> facts;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        if (tab != std::string::npos) facts.emplace(line.substr(0, tab), line.substr(tab + 1));
    }
    return facts;
}

std::string one(const std::multimap<std::string, std::string>& facts, const std::string& key) {
    EXPECT_EQ(facts.count(key), 1u) << key;
    auto it = facts.find(key);
    return it == facts.end() ? "" : it->second;
}

std::vector<std::string> all(const std::multimap<std::string, std::string>& facts, const std::string& key) {
    std::vector<std::string> v;
    for (auto [it, end] = facts.equal_range(key); it != end; ++it) v.push_back(it->second);
    return v;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The images of an .ico file as the icon lines the script prints.
std::vector<std::string> icon_lines(const std::string& ico) {
    auto get = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(ico[at + std::size_t(i)]);
        return v;
    };
    std::vector<std::string> lines;
    for (std::uint32_t i = 0; i < get(4, 2); ++i) {
        std::size_t e = 6 + 16 * i;
        std::uint32_t size = get(e + 8, 4), offset = get(e + 12, 4);
        lines.push_back(std::to_string(get(e, 1)) + " " + std::to_string(get(e + 1, 1)) + " " +
                        std::to_string(get(e + 6, 2)) + " " + std::to_string(size) + " " + hex(ico.substr(offset, size)));
    }
    return lines;
}

// A small icon of our own: one 16x16 image, 32 bits per pixel, a diagonal.
std::string test_icon() {
    std::string dib;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) dib += char((v >> (8 * i)) & 0xFF);
    };
    put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(32, 2), put(0, 4), put(16 * 16 * 4 + 64, 4);
    put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) put(x == y ? 0xFF2050E0u : 0x00000000u, 4);
    dib += std::string(64, '\0');
    std::string ico;
    auto put_ico = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) ico += char((v >> (8 * i)) & 0xFF);
    };
    put_ico(0, 2), put_ico(1, 2), put_ico(1, 2);
    put_ico(16, 1), put_ico(16, 1), put_ico(0, 1), put_ico(0, 1), put_ico(1, 2), put_ico(32, 2);
    put_ico(std::uint32_t(dib.size()), 4), put_ico(22, 4);
    return ico + dib;
}

TEST(Resources, ManifestVersionStringsAndIconComeFromTheConfiguration) {
    support::ScratchDir dir("resources");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    support::write_file(dir / "own.ico", test_icon());
    const std::string company = "Zürich \"Quotes\" & Ørsted 😀", product = "Täst Prödüct",
                      description = "does things, C:\\like\\this";
    support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "own.exe", "--quiet",
                                 "--company", company, "--product", product, "--description", description,
                                 "--version", "2.5.0.1", "--file-version", "2.5.7.65535", "--product-version",
                                 "0.0.0.0", "--icon", dir / "own.ico", "--gui"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto facts = read_resources(dir / "own.exe");

    EXPECT_EQ(one(facts, "timestamp"), "0") << "no link time in the image";
    EXPECT_EQ(one(facts, "subsystem"), "2") << "GUI subsystem";
    EXPECT_EQ(one(facts, "manifests"), "1");
    EXPECT_EQ(one(facts, "executionLevel"), "asInvoker");
    EXPECT_EQ(one(facts, "dependency"), "Microsoft.Windows.Common-Controls 6.0.0.0");
    EXPECT_EQ(one(facts, "longPathAware"), "true");
    std::vector<std::string> systems = all(facts, "supportedOS");
    for (const char* id : {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(std::find(systems.begin(), systems.end(), id), systems.end()) << id;

    EXPECT_EQ(one(facts, "string.CompanyName"), company);
    EXPECT_EQ(one(facts, "string.ProductName"), product);
    EXPECT_EQ(one(facts, "string.FileDescription"), description);
    EXPECT_EQ(one(facts, "string.FileVersion"), "2.5.7.65535");
    EXPECT_EQ(one(facts, "string.ProductVersion"), "0.0.0.0");
    EXPECT_EQ(one(facts, "fileVersion"), "2.5.7.65535");
    EXPECT_EQ(one(facts, "productVersion"), "0.0.0.0");

    EXPECT_EQ(one(facts, "groups"), "1");
    EXPECT_EQ(all(facts, "icon"), icon_lines(test_icon()));
}

TEST(Resources, DefaultsAreTheShippedValuesAndTheDefaultIcon) {
    support::ScratchDir dir("resources-default");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    // --version alone sets the file and product versions too; the description follows the product.
    support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "default.exe",
                                 "--quiet", "--shipped", "--product", "Solo", "--version", "3.1.4.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto facts = read_resources(dir / "default.exe");
    EXPECT_EQ(one(facts, "string.CompanyName"), "SORVAN");
    EXPECT_EQ(one(facts, "string.ProductName"), "Solo");
    EXPECT_EQ(one(facts, "string.FileDescription"), "Solo");
    EXPECT_EQ(one(facts, "string.FileVersion"), "3.1.4.1");
    EXPECT_EQ(one(facts, "string.ProductVersion"), "3.1.4.1");
    EXPECT_EQ(one(facts, "fileVersion"), "3.1.4.1");
    std::vector<std::string> icons = all(facts, "icon");
    EXPECT_EQ(icons, icon_lines(satchel::default_icon()));
    ASSERT_EQ(icons.size(), 3u);
    for (std::size_t i = 0; i < icons.size(); ++i)
        EXPECT_EQ(icons[i].substr(0, icons[i].find(' ', icons[i].find(' ') + 1)),
                  std::to_string(16 * (i + 1)) + " " + std::to_string(16 * (i + 1)));
}

// Without identity options the resource is the user's: the product named
// after the output, no company at all, version 1.0.0.0.  --shipped gives the
// shipped build's values, and a GUI program.
TEST(Resources, WithoutIdentityOptionsTheLauncherIsTheUsersAndShippedIsTheShippedBuild) {
    support::ScratchDir dir("resources-identity");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "My Tool.exe",
                                     "--quiet", "--level", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto facts = read_resources(dir / "My Tool.exe");
    EXPECT_EQ(facts.count("string.CompanyName"), 0u);
    EXPECT_EQ(one(facts, "string.ProductName"), "My Tool");
    EXPECT_EQ(one(facts, "string.FileDescription"), "My Tool");
    EXPECT_EQ(one(facts, "string.FileVersion"), "1.0.0.0");
    EXPECT_EQ(one(facts, "string.ProductVersion"), "1.0.0.0");
    EXPECT_EQ(one(facts, "fileVersion"), "1.0.0.0");
    EXPECT_EQ(one(facts, "productVersion"), "1.0.0.0");

    r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "shipped.exe", "--quiet", "--level",
                     "1", "--shipped"});
    ASSERT_EQ(r.status, 0) << r.err;
    facts = read_resources(dir / "shipped.exe");
    EXPECT_EQ(one(facts, "string.CompanyName"), "SORVAN");
    EXPECT_EQ(one(facts, "string.ProductName"), "SORVAN Studio Setup");
    EXPECT_EQ(one(facts, "string.FileDescription"), "SORVAN Studio Setup");
    EXPECT_EQ(one(facts, "string.FileVersion"), "1.43.2.0");
    EXPECT_EQ(one(facts, "string.ProductVersion"), "1.43.2.0");
    EXPECT_EQ(one(facts, "fileVersion"), "1.43.2.0");
    EXPECT_EQ(one(facts, "productVersion"), "1.43.2.0");
    EXPECT_EQ(one(facts, "subsystem"), "2") << "GUI";
}

// A launcher of the user's own names its file (OriginalFilename) and its
// product (InternalName) and carries --copyright as LegalCopyright; the
// shipped build keeps its five strings, with LegalCopyright only when
// --copyright is given beside --shipped.
TEST(Resources, TheUsersLaunchersNameTheirFileAndProductAndTheShippedBuildKeepsItsStrings) {
    support::ScratchDir dir("resources-names");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    support::write_file(dir / "data.bin",
                        support::attached_data(support::zstd_cli_compress(
                            support::record_bytes({{u"run.exe", hello_program("windows-x64")}}))));
    const std::string copyright = "© 2025 Zürich \"Quotes\" & Co";
    const struct {
        const char* what;
        std::string output;  // below dir/out/
        std::vector<std::string> options;
        const char* internal_name;  // nullptr: none
        const char* original_filename;
        const char* legal_copyright;
        std::size_t strings;
    } cases[] = {
        {"the defaults", "My Tool.exe", {}, "My Tool", "My Tool.exe", nullptr, 6},
        {"a product, a company and a copyright", "setup-1.2.exe",
         {"--product", "Täst Prödüct", "--company", "Acme", "--copyright", copyright}, "Täst Prödüct",
         "setup-1.2.exe", copyright.c_str(), 8},
        {"an output not ending in .exe", "tool", {"--copyright", "c"}, "tool", "tool", "c", 7},
        {"--attached-data", "from data.exe", {"--attached-data", dir / "data.bin"}, "from data", "from data.exe",
         nullptr, 6},
        {"--shipped", "Setup.exe", {"--shipped"}, nullptr, nullptr, nullptr, 5},
        {"--shipped with a copyright", "Setup.exe", {"--shipped", "--copyright", copyright}, nullptr, nullptr,
         copyright.c_str(), 6},
        {"--shipped with a product", "Setup.exe", {"--shipped", "--product", "Other"}, nullptr, nullptr, nullptr, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"pack", "--output", dir / "out" + "/" + c.output, "--quiet"};
        if (c.options.empty() || c.options[0] != "--attached-data")
            args.insert(args.end(), {dir / "app", "--entry", "run.exe", "--level", "1"});
        args.insert(args.end(), c.options.begin(), c.options.end());
        fs::create_directories(dir / "out");
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto facts = read_resources(dir / "out" + "/" + c.output);
        auto expect_string = [&](const char* key, const char* value) {
            if (value)
                EXPECT_EQ(one(facts, std::string("string.") + key), value) << key;
            else
                EXPECT_EQ(facts.count(std::string("string.") + key), 0u) << key;
        };
        expect_string("InternalName", c.internal_name);
        expect_string("OriginalFilename", c.original_filename);
        expect_string("LegalCopyright", c.legal_copyright);
        std::size_t strings = 0;
        for (const auto& [key, value] : facts) strings += key.rfind("string.", 0) == 0;
        EXPECT_EQ(strings, c.strings);

        // list reads the copyright back from the resource.
        support::Result l = satchel_cli({"list", dir / "out" + "/" + c.output});
        ASSERT_EQ(l.status, 0) << l.err;
        EXPECT_NE(l.out.find(std::string("\n  copyright              ") +
                             (c.legal_copyright ? "'" + std::string(c.legal_copyright) + "'" : "(none)") + "\n"),
                  std::string::npos)
            << l.out;
    }
}

// Versions as package managers write them: the numbers make the fixed
// version, zero-filled; the whole text is the version strings.
TEST(Resources, VersionsWithAPreReleasePartKeepTheirTextAndGiveTheirNumbers) {
    support::ScratchDir dir("resources-prerelease");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    const struct {
        const char* version;
        const char* text;
        const char* numbers;
    } cases[] = {
        {"0.28.2-beta", "0.28.2-beta", "0.28.2.0"},
        {"7.0.0-dev.20260707.2", "7.0.0-dev.20260707.2", "7.0.0.0"},
        {"2.1+build.5", "2.1+build.5", "2.1.0.0"},
        {"1.0rc1", "1.0rc1", "1.0.0.0"},
        {"1.2.3.4~deb12u1", "1.2.3.4~deb12u1", "1.2.3.4"},
        {"1.2", "1.2.0.0", "1.2.0.0"},
    };
    for (const auto& c : cases) {
        support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "v.exe",
                                         "--quiet", "--level", "1", "--version", c.version});
        ASSERT_EQ(r.status, 0) << c.version << ": " << r.err;
        auto facts = read_resources(dir / "v.exe");
        EXPECT_EQ(one(facts, "string.FileVersion"), c.text) << c.version;
        EXPECT_EQ(one(facts, "string.ProductVersion"), c.text) << c.version;
        EXPECT_EQ(one(facts, "fileVersion"), c.numbers) << c.version;
        EXPECT_EQ(one(facts, "productVersion"), c.numbers) << c.version;
    }
}

// A version of two or three numbers is completed with zeros, in the resource
// as in the tokens of the spec.
TEST(Resources, ShortVersionsAreCompletedWithZeros) {
    support::ScratchDir dir("resources-short-version");
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}});
    support::Result r = satchel_cli({"pack", dir / "app", "--entry", "run.exe", "--output", dir / "short.exe",
                                     "--quiet", "--version", "1.2.3", "--product-version", "7.1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto facts = read_resources(dir / "short.exe");
    EXPECT_EQ(one(facts, "string.FileVersion"), "1.2.3.0");
    EXPECT_EQ(one(facts, "fileVersion"), "1.2.3.0");
    EXPECT_EQ(one(facts, "string.ProductVersion"), "7.1.0.0");
    EXPECT_EQ(one(facts, "productVersion"), "7.1.0.0");
}

}  // namespace
