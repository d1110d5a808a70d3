// What list and verify say about a launcher's configuration: every value read
// back from the launcher itself (its build configuration record, and for
// windows-x64 its headers and version resource), in the text and the JSON
// form alike; and what they say of a file that is no launcher or only part
// of one.
#include "tests/integration/packer_helpers.h"

#include <regex>

using namespace packer_test;

namespace {

// python3 prints the "configuration" part of a JSON listing, one
// "key=repr(value)" line each, in the document's order.
const char* READ_CONFIGURATION = R"(
import json, sys
c = json.load(sys.stdin)['configuration']
print('null' if c is None else '\n'.join('%s=%r' % kv for kv in c.items()))
)";

// Feeds the JSON listing of file to READ_CONFIGURATION on standard input and returns what that
// prints. The checks are EXPECT and not ASSERT, because gtest's ASSERT macros return without a
// value and so do not compile in a function that returns a string. After a failure the caller
// still compares whatever came back.
std::string json_configuration(const std::string& file) {
    support::Result json = satchel_cli({"list", "--json", file});
    EXPECT_EQ(json.status, 0) << json.err;
    support::RunOptions o;
    o.stdin_data = json.out;
    support::Result parsed = support::run({"/usr/bin/python3", "-c", READ_CONFIGURATION}, o);
    EXPECT_EQ(parsed.status, 0) << parsed.err << "\n" << json.out;
    return parsed.out;
}

// One launcher to pack, and the three forms in which its configuration must come back. text and
// json end with a newline, line does not.
struct Configured {
    const char* target;
    std::vector<std::string> options;
    std::string text;  // list's configuration part
    std::string json;  // as READ_CONFIGURATION prints it
    // Held without the "configuration: " prefix, which the loop adds. Left empty, it skips the
    // comparison of verify's wording for that case.
    std::string line;  // verify's configuration line
};

// Packs one launcher for each case, then compares the text listing, the JSON listing and verify's
// first line with strings written out in full. A value that is added, dropped, renamed or moved in
// the output therefore fails here, and the expected strings have to change together with the
// program.
TEST(ListConfiguration, ShowsEveryConfiguredValueReadBackFromTheLauncher) {
    support::ScratchDir dir("list-config");
    const std::vector<std::string> identity = {"--spec", "{CACHE_DIR}\\Acme\\{PRODUCT}\\{VERSION}", "--company",
                                               "Acme & Co", "--product", "Tool \"X\"", "--version", "2.5",
                                               "--file-version", "2.5.0.7", "--product-version", "3.0.1",
                                               "--copyright", "© Acme & Co", "--no-prune", "--keep-versions", "all"};
    const std::string strings_text = "  spec                   '{CACHE_DIR}\\Acme\\{PRODUCT}\\{VERSION}'\n"
                                     "  company                'Acme & Co'\n"
                                     "  product                'Tool \"X\"'\n"
                                     "  version                '2.5.0.0'\n"
                                     "  file version           '2.5.0.7'\n"
                                     "  product version        '3.0.1.0'\n"
                                     "  reuse                  crc\n"
                                     "  payload SHA-256        <sha256>\n"
                                     "  prune                  no\n"
                                     "  keep versions          all\n"
                                     "  threads                decode ahead\n";
    // These are Python repr forms. One '\' in the value is two in repr's output and so four in
    // this literal; the product keeps its single quotes because it holds double quotes only; a
    // JSON false is False. The final newline is the one print adds.
    const std::string strings_json = "spec='{CACHE_DIR}\\\\Acme\\\\{PRODUCT}\\\\{VERSION}'\ncompany='Acme & Co'\n"
                                     "product='Tool \"X\"'\nversion='2.5.0.0'\nfile_version='2.5.0.7'\n"
                                     "product_version='3.0.1.0'\nreuse='crc'\npayload_sha256='<sha256>'\nprune=False\n"
                                     "keep_versions='all'\nthreads='decode ahead'\n";
    // No newline or comma at the end, since the windows-x64 case goes on with ", description ...".
    const std::string strings_line = "spec '{CACHE_DIR}\\Acme\\{PRODUCT}\\{VERSION}', company 'Acme & Co', product "
                                     "'Tool \"X\"', version '2.5.0.0', file version '2.5.0.7', product version "
                                     "'3.0.1.0', reuse crc, payload SHA-256 <sha256>, prune no, keep versions all, "
                                     "threads decode ahead";
    std::vector<Configured> cases = {
        {"linux-x64", identity, strings_text, strings_json, strings_line},
        {"windows-x64", identity,
         strings_text + "  description            'Tool \"X\"'\n"
                        "  copyright              '© Acme & Co'\n"
                        "  fixed file version     2.5.0.7\n"
                        "  fixed product version  3.0.1.0\n"
                        "  subsystem              console\n"
                        "  error window           no\n"
                        "  icon                   yes\n"
                        "  signature              no\n",
         strings_json + "description='Tool \"X\"'\ncopyright='© Acme & Co'\nfixed_file_version='2.5.0.7'\n"
                        "fixed_product_version='3.0.1.0'\n"
                        "subsystem='console'\nerror_window=False\nicon=True\nsignature=False\n",
         strings_line + ", description 'Tool \"X\"', copyright '© Acme & Co', fixed file version 2.5.0.7, fixed "
                        "product version 3.0.1.0, "
                        "subsystem console, error window no, icon yes, signature no"},
        {"windows-x64", {"--shipped", "--console", "--description", "Outil ünï", "--version", "7.1.2.3"},
         "  spec                   '{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2'\n"
         "  company                'SORVAN'\n"
         "  product                'SORVAN Studio Setup'\n"
         "  version                '7.1.2.3'\n"
         "  file version           '7.1.2.3'\n"
         "  product version        '7.1.2.3'\n"
         "  reuse                  crc\n"
         "  prune                  no\n"
         "  keep versions          all\n"
         "  threads                one\n"
         "  description            'Outil ünï'\n"
         "  copyright              (none)\n"
         "  fixed file version     7.1.2.3\n"
         "  fixed product version  7.1.2.3\n"
         "  subsystem              console\n"
         "  error window           no\n"
         "  icon                   yes\n"
         "  signature              no\n",
         "spec='{CACHE_DIR}\\\\SORVAN-Studio-Setup\\\\1.43.2'\ncompany='SORVAN'\nproduct='SORVAN Studio Setup'\n"
         "version='7.1.2.3'\nfile_version='7.1.2.3'\nproduct_version='7.1.2.3'\nreuse='crc'\nprune=False\n"
         "keep_versions='all'\nthreads='one'\ndescription='Outil ünï'\n"
         "copyright=None\nfixed_file_version='7.1.2.3'\nfixed_product_version='7.1.2.3'\nsubsystem='console'\n"
         "error_window=False\nicon=True\n"
         "signature=False\n",
         ""},
        // A launcher of the user's own that decodes on one thread (and neither
        // prunes nor removes versions): no settings block.
        {"linux-x64", {"--product", "P", "--spec", "{CACHE_DIR}\\P", "--one-thread", "--no-prune", "--keep-versions", "all"},
         "  spec                   '{CACHE_DIR}\\P'\n"
         "  company                ''\n"
         "  product                'P'\n"
         "  version                '1.0.0.0'\n"
         "  file version           '1.0.0.0'\n"
         "  product version        '1.0.0.0'\n"
         "  reuse                  crc\n"
         "  prune                  no\n"
         "  keep versions          all\n"
         "  threads                one\n",
         "spec='{CACHE_DIR}\\\\P'\ncompany=''\nproduct='P'\nversion='1.0.0.0'\nfile_version='1.0.0.0'\n"
         "product_version='1.0.0.0'\nreuse='crc'\nprune=False\nkeep_versions='all'\nthreads='one'\n",
         "spec '{CACHE_DIR}\\P', company '', product 'P', version '1.0.0.0', file version '1.0.0.0', product "
         "version '1.0.0.0', reuse crc, prune no, keep versions all, threads one"},
    };
    // The payload's digest differs with each tree; what it is, list shows.
    auto digest_out = [](std::string text) {
        // Applied to the program's output only, as the expected strings already hold <sha256>. A
        // digest that is missing, or not 64 lowercase hex digits, leaves no placeholder and the
        // comparison fails.
        static const std::regex sha("[0-9a-f]{64}");
        return std::regex_replace(text, sha, "<sha256>");
    };
    // The directory names end in the target's name because the loop builds the path to pack from
    // c.target. Cases for the same target pack the same tree.
    write_tree(dir / "app-linux-x64", {{"run", linux_script()}});
    write_tree(dir / "app-windows-x64", {{"run.exe", hello_program("windows-x64")}});
    for (const Configured& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(&c - cases.data()));
        // The case's index is found by pointer arithmetic, which works only while c is a reference
        // into the vector and not a copy. It keeps cases with the same target apart: the two for
        // linux-x64 write launcher-0 and launcher-3.
        std::string out = dir / ("launcher-" + std::to_string(&c - cases.data()));
        std::vector<std::string> args = {"pack", dir / ("app-" + std::string(c.target)), "-e",
                                         support::is_windows(c.target) ? "run.exe" : "run", "-o", out, "-t",
                                         c.target, "-q", "--level", "1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        support::Result p = satchel_cli(args);
        ASSERT_EQ(p.status, 0) << p.err;

        support::Result l = satchel_cli({"list", out});
        ASSERT_EQ(l.status, 0) << l.err;
        std::string kind = support::is_windows(c.target) ? "windows-x64 launcher (PE)" : "linux-x64 launcher (ELF)";
        // Everything before "frame: " is compared, so an unexpected line between the configuration
        // and the frame fails too. Without any "frame: " find gives npos, substr keeps the whole
        // output, and the mismatch shows it.
        EXPECT_EQ(digest_out(l.out.substr(0, l.out.find("frame: "))), kind + "\nconfiguration:\n" + c.text);
        EXPECT_EQ(digest_out(json_configuration(out)), c.json);
        support::Result v = satchel_cli({"verify", "-q", out});
        ASSERT_EQ(v.status, 0) << v.err;
        std::string first = v.out.substr(0, v.out.find('\n'));
        if (!c.line.empty()) {
            EXPECT_EQ(digest_out(first), "configuration: " + c.line);
        }
        // Checked even where line is empty: verify -q prints the configuration on a single line
        // and then exactly one more line.
        EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 2) << v.out;
    }

    // Raw attached data has no configuration to show.
    support::write_file(dir / "data.bin", support::attached_data(support::zstd_cli_compress(
                                              support::record_bytes({{u"run", "#!/bin/sh\n"}}))));
    // json_configuration also checks that list succeeds on such a file, so "null" here is a proper
    // listing and not an error.
    EXPECT_EQ(json_configuration(dir / "data.bin"), "null\n");
    EXPECT_EQ(satchel_cli({"list", dir / "data.bin"}).out.find("configuration"), std::string::npos);
}

// A file that is no launcher says so; a launcher cut short says that it is
// cut short, wherever the cut falls; the prebuilt image says what it is.
TEST(ListConfiguration, TellsAnOrdinaryProgramACutLauncherAndTheBareImage) {
    support::ScratchDir dir("list-kinds");
    // The text file adds content to the attached data, which has to be longer than 1,000 bytes for
    // the first cut below to fall inside it.
    write_tree(dir / "app-linux-x64", {{"run", linux_script()}, {"data.txt", text_like(50000, 5)}});
    write_tree(dir / "app-windows-x64", {{"run.exe", hello_program("windows-x64")}, {"data.txt", text_like(50000, 5)}});
    struct Row {
        std::string what, file, message;  // the message after "satchel list: 'FILE': "
    };
    // These rows need no packing; the loop below appends two cut launchers for each target. The
    // messages are compared whole, so the first row relies on /bin/true being an ELF program on
    // the machine that runs the test.
    std::vector<Row> rows = {
        {"an ordinary program", "/bin/true",
         "not a satchel launcher: an ELF program with neither a build configuration nor attached data"},
        {"an ordinary PE program", support::build_dir() + "/examples/hello.exe",
         "not a satchel launcher: a PE program with neither a build configuration nor attached data"},
        {"the bare image", support::build_dir() + "/lib/satchel/linux-x64/launcher",
         "a satchel launcher image without attached data (satchel pack writes launchers from it)"},
    };
    for (const std::string& target : support::targets()) {
        std::string out = dir / ("launcher-" + target);
        support::Result p = satchel_cli({"pack", dir / ("app-" + target), "-e",
                                         support::is_windows(target) ? "run.exe" : "run", "-o", out, "-t", target,
                                         "-q", "--level", "1"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::string whole = support::read_file(out);
        const std::string format = support::is_windows(target) ? "PE" : "ELF";
        // Cut inside the attached data, and just before the end (for ELF inside
        // the section table that follows it; for PE in the section's padding).
        std::size_t data = whole.find(std::string("KAY\x28\xb5\x2f\xfd", 7));
        // The search is for "KAY" together with the four magic bytes of a zstd frame, as three
        // letters alone could also turn up in the image. The check has to stop the test: npos +
        // 1000 wraps round to 999, and the cut would silently land near the start of the file.
        ASSERT_NE(data, std::string::npos);
        for (std::size_t keep : {data + 1000, whole.size() - 10}) {
            std::string cut = dir / ("cut-" + target + "-" + std::to_string(keep));
            support::write_file(cut, whole.substr(0, keep));
            // The end that the headers declare is expected to be the whole file's size in both
            // formats. A launcher of 100,000 bytes cut by 10 must thus report data up to byte
            // 100000 and a file that ends at byte 99990.
            std::string declared = std::to_string(whole.size());
            // The number of bytes kept is part of the file's name as well as of the message, so
            // the two cuts of one target do not overwrite each other before the rows are run.
            rows.push_back({target + " cut to " + std::to_string(keep), cut,
                            "a satchel launcher (" + format + ") cut short: its headers place data up to byte " +
                                declared + ", and the file ends at byte " + std::to_string(keep)});
        }
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Both commands must refuse the file in the same words, with only the command's name
        // differing.
        for (const char* command : {"list", "verify"}) {
            support::Result l = satchel_cli({command, r.file});
            EXPECT_EQ(l.status, 1) << l.out;
            // Standard output must stay empty: a file that is refused gets no partial listing, and
            // the reason goes to standard error alone.
            EXPECT_EQ(l.out, "");
            EXPECT_EQ(l.err, "satchel " + std::string(command) + ": '" + r.file + "': " + r.message + "\n");
        }
    }
}

}  // namespace
