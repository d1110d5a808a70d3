// What pack says about a directory spec's form, against what launchers of
// both targets do with it: a spec it says stops the launcher does stop it,
// and a spec it says the launcher reads as another unpacks where a launcher
// of that other spec does.
#include "tests/integration/packer_helpers.h"

#include <csignal>

using namespace packer_test;

namespace {

struct FormCase {
    const char* what;
    std::string spec;
    std::string judgement;  // pack's warning after "--spec 'SPEC': ", "" for none
    std::string read_as;    // what it says the launcher reads; "" when it says the launcher stops
    std::string tail = "";  // the end of the directory the launcher then unpacks to, '\\' between levels
};

const std::string STOPS = "; the launcher will stop at its start";
const std::string KNOWN =
    " (it knows {TEMP} {PROGRAM} {PROGRAM_BASE} {PROGRAM_DIR} {PID} {HOME} {CACHE_DIR} {COMPANY} {PRODUCT} "
    "{VERSION} {FILE_VERSION} {PRODUCT_VERSION} {RANDOM} {TIME_US} {TIME})";

std::string reads(const std::string& spec) { return "; the launcher reads it as '" + spec + "'"; }

// The child's own path from hello's report ("self=C:\\x\\hello.exe"), its
// backslashes unescaped.
std::string child_path(const std::string& report) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("self=", 0) != 0) continue;
        std::string path;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
            path += line[i];
        }
        return path;
    }
    return "";
}

// A target directory a windows-x64 launcher made in the Wine prefix (below
// the profile or its Temp folder): removed, so that the prefix stays as it was.
void remove_from_prefix(const std::string& child) {
    if (child.rfind("C:\\", 0) != 0) return;
    std::string path = support::wine_drive_c() + "/" + child.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    fs::path dir = fs::path(path).parent_path();
    if (dir.string().rfind(support::wine_drive_c() + "/users/", 0) == 0 && dir.filename() != "Temp")
        fs::remove_all(dir);
}

class SpecForm : public ::testing::TestWithParam<std::string> {};

TEST_P(SpecForm, WhatPackSaysIsWhatTheLauncherDoes) {
    const std::string target = GetParam();
    const bool windows = support::is_windows(target);
    const std::string long_name(1023, 'n');  // the longest name the launcher collects
    std::vector<FormCase> cases = {
        {"a token left open at the end", "{TEMP}\\x{abc",
         "a token without its closing '}' (the launcher drops \"{abc\")", "{TEMP}\\x", "\\x"},
        {"a '{' inside a token", "{a{HOME}\\z", "a '{' inside a token (the launcher drops \"{a\")", "{HOME}\\z", "\\z"},
        {"a '}' that closes no token", "{TEMP}\\a}b", "a '}' that closes no token (the launcher keeps it as a character)",
         "{TEMP}\\a}b", "\\a}b"},
        {"two names dropped before a token", "{PROGRAM_DIR}\\{x{y{Version}",
         "a '{' inside a token (the launcher drops \"{x\")", "{PROGRAM_DIR}\\{Version}", "\\1.2.0.0"},
        {"a token open at the end after one dropped", "{PROGRAM_DIR}\\d{{PRODUCT",
         "a '{' inside a token (the launcher drops \"{\")", "{PROGRAM_DIR}\\d", "\\d"},
        {"the longest name, left open", "{PROGRAM_DIR}\\e{" + long_name,
         "a token without its closing '}' (the launcher drops \"{" + long_name + "\")", "{PROGRAM_DIR}\\e", "\\e"},
        {"tokens in any letter case", "{program_dir}\\{Product}-{VERSION}", "", "{program_dir}\\{Product}-{VERSION}",
         "\\Prod-1.2.0.0"},
        {"an unknown token", "{PROGRAM_DIR}\\{NOPE}", "the launcher knows no token {NOPE}" + KNOWN, ""},
        {"the empty token", "{PROGRAM_DIR}\\{}x", "the launcher knows no token {}" + KNOWN, ""},
        {"an unknown token after a dropped name", "{PROGRAM_DIR}\\{a{NOPE}x",
         "the launcher knows no token {NOPE}" + KNOWN, ""},
        {"a name too long for any token, closed", "{PROGRAM_DIR}\\{" + long_name + "n}",
         "a token name longer than 1023 UTF-16 units, which no token has", ""},
        {"a name too long for any token, left open", "{PROGRAM_DIR}\\{" + long_name + "n",
         "a token name longer than 1023 UTF-16 units, which no token has", ""},
        {"the longest name, closed", "{PROGRAM_DIR}\\{" + long_name + "}",
         "the launcher knows no token {" + long_name + "}" + KNOWN, ""},
    };
    const std::string exe = windows ? ".exe" : "";
    for (const FormCase& c : cases) {
        SCOPED_TRACE(c.what);
        support::ScratchDir dir("spec-form");
        support::write_file(dir / "data.bin", support::attached_data(support::zstd_cli_compress(support::record_bytes(
                                                  {{windows ? u"hello.exe" : u"hello", hello_program(target)},
                                                   {u"marker", "m"}}))));
        support::RunOptions o;
        o.env["TMPDIR"] = dir / "tmp";
        o.env["HOME"] = dir / "home";
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "home");
        auto pack = [&](const std::string& spec, const std::string& name) {
            return satchel_cli({"pack", "--attached-data", dir / "data.bin", "-o", dir / name, "-t", target, "-q",
                                "--product", "Prod", "--version", "1.2", "--spec", spec});
        };

        support::Result packed = pack(c.spec, "launcher" + exe);
        ASSERT_EQ(packed.status, 0) << packed.err.substr(0, 2000);
        std::string said = c.judgement.empty() ? ""
                           : "satchel pack: warning: --spec '" + c.spec + "': " + c.judgement +
                                 (c.read_as.empty() ? STOPS : reads(c.read_as)) + "\n";
        EXPECT_EQ(packed.err, said);

        support::Result ran = support::run_launcher(target, dir / ("launcher" + exe), {"report"}, o);
        if (c.read_as.empty()) {
            EXPECT_EQ(ran.err.rfind("Error, couldn't runtime expand spec '", 0), 0u) << ran.err.substr(0, 2000);
            if (windows)
                EXPECT_EQ(ran.status, 3);
            else
                EXPECT_TRUE(ran.signaled && ran.signal == SIGABRT) << ran.status;
            EXPECT_EQ(child_path(ran.out), "") << ran.out;
            continue;
        }
        ASSERT_EQ(ran.status, 0) << ran.err.substr(0, 2000);
        std::string unpacked = child_path(ran.out);
        EXPECT_NE(unpacked, "") << ran.out;

        std::string tail = c.tail + "\\" + (windows ? "hello.exe" : "hello");
        if (!windows) std::replace(tail.begin(), tail.end(), '\\', '/');
        EXPECT_TRUE(unpacked.size() > tail.size() && unpacked.substr(unpacked.size() - tail.size()) == tail)
            << unpacked << " does not end in " << tail;

        // A launcher of the reading, beside the first (for {PROGRAM_DIR}),
        // unpacks to the same place; pack says nothing about its form.
        if (c.read_as != c.spec) {
            support::Result reference = pack(c.read_as, "reference" + exe);
            ASSERT_EQ(reference.status, 0) << reference.err;
            EXPECT_EQ(reference.err, "");
            support::Result ref_ran = support::run_launcher(target, dir / ("reference" + exe), {"report"}, o);
            ASSERT_EQ(ref_ran.status, 0) << ref_ran.err;
            EXPECT_EQ(child_path(ref_ran.out), unpacked);
        }
        if (windows) remove_from_prefix(unpacked);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, SpecForm, ::testing::ValuesIn(support::targets()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             std::string n = p.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}  // namespace
