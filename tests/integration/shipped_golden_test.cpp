// The shipped build as a user gets it with --shipped: its build configuration
// record and, for windows-x64, its headers' subsystem and its resources
// (manifest, version resource, icon group), dumped by
// tests/integration/golden/dump_launcher.py and compared with the golden
// files beside it.  The other tests show that packing twice gives the same
// bytes; these show that the shipped build stays what it was, whatever the
// packer learns for the user's own launchers.
#include "tests/integration/packer_helpers.h"

using namespace packer_test;

namespace {

std::string golden_dir() { return support::source_dir() + "/tests/integration/golden"; }

// The golden file without its comment lines ('#').
std::string golden(const std::string& name) {
    std::istringstream in(support::read_file(golden_dir() + "/" + name));
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("#", 0) != 0) kept += line + "\n";
    return kept;
}

std::string dump(const std::string& launcher) {
    support::Result r = support::run({"/usr/bin/python3", golden_dir() + "/dump_launcher.py", launcher});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Line by line, so that a failure names the facts that changed.
void expect_same_lines(const std::string& expected, const std::string& actual, const std::string& what) {
    std::istringstream e(expected), a(actual);
    std::string el, al;
    std::size_t line = 0, differences = 0;
    for (;;) {
        bool more_e = bool(std::getline(e, el)), more_a = bool(std::getline(a, al));
        if (!more_e && !more_a) break;
        ++line;
        if (!more_e) el = "(nothing)";
        if (!more_a) al = "(nothing)";
        if (el != al && ++differences <= 20)
            ADD_FAILURE() << what << ", line " << line << ":\n  golden: " << el << "\n  now:    " << al;
    }
    EXPECT_EQ(differences, 0u) << what << ": " << differences << " lines differ";
}

// The console sample program as the entry: --shipped keeps the GUI launcher
// whatever the entry is.  The output's name is none of the shipped values, so
// that it shows if it ever reaches the record or the resources.
TEST(ShippedGolden, RecordAndResourcesAreThoseOfTheShippedBuild) {
    support::ScratchDir dir("shipped-golden");
    const struct {
        const char* target;
        const char* entry;
        const char* output;
        const char* golden;
    } cases[] = {
        {"windows-x64", "hello.exe", "Output Name.exe", "shipped-windows-x64.txt"},
        {"linux-x64", "hello", "output-name", "shipped-linux-x64.txt"},
    };
    for (const auto& c : cases) {
        write_tree(dir / c.target, {{c.entry, hello_program(c.target)}});
        support::Result r = satchel_cli({"pack", dir / c.target, "--entry", c.entry, "--output",
                                         dir / (std::string(c.target) + "-out") + "/" + c.output, "--target",
                                         c.target, "--shipped", "--quiet", "--level", "1"});
        ASSERT_EQ(r.status, 0) << c.target << ": " << r.err;
        expect_same_lines(golden(c.golden), dump(dir / (std::string(c.target) + "-out") + "/" + c.output),
                          std::string(c.target) + " against " + c.golden);
    }
}

}  // namespace
