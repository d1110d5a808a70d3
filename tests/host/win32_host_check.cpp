// The packer's host layer on Windows (packer/host/win32), over real files under
// Wine: the checks of tests/unit/host_test.cpp with Windows' answers, plus
// what only Windows has (the wide command line, paths past MAX_PATH).
// gtest is not built for mingw, so this is a plain program: it prints each
// failed check and exits with the number of failures.
//
//   win32_host_check.exe SCRATCH_DIR ARG
// SCRATCH_DIR: an existing directory to work in, holding a directory "sub"
// and "dirlink", a symbolic link to it (Wine cannot make links itself: its
// CreateSymbolicLinkW does nothing, and it shows a link made on the Linux side
// as a reparse point only when it leads to a directory); ARG:
// "caf\u00e9 \u65e5\u672c", which must arrive unchanged.
#include "packer/host/host.h"
#include "packer/host/paths.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace host = satchel::host;
using host::FileKind;

namespace {

int failures = 0;

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::printf("%s:%d: failed: %s\n", __FILE__, __LINE__, #cond);          \
            ++failures;                                                             \
        }                                                                           \
    } while (0)
#define CHECK_EQ(a, b)                                                                               \
    do {                                                                                             \
        auto va = (a);                                                                               \
        auto vb = (b);                                                                               \
        if (!(va == vb)) {                                                                           \
            std::printf("%s:%d: failed: %s == %s\n", __FILE__, __LINE__, #a, #b);                    \
            ++failures;                                                                              \
        }                                                                                            \
    } while (0)

void write(const std::string& path, const std::string& text) {
    host::File f;
    CHECK_EQ(f.create(path), std::string());
    CHECK_EQ(f.write_all(text.data(), text.size()), std::string());
    CHECK_EQ(f.close(), std::string());
}

std::string contents(const std::string& path) {
    host::File f;
    if (!f.open_read(path).empty()) return "<cannot open>";
    std::string out;
    char buf[4096];
    std::size_t got = 0;
    while (f.read_at(buf, sizeof buf, out.size(), &got).empty() && got > 0) out.append(buf, got);
    return out;
}

const std::string CAFE = "caf\xc3\xa9";               // café
const std::string NIHON = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本

void command_line(const std::vector<std::string>& args) {
    CHECK_EQ(args.size(), std::size_t(3));
    if (args.size() == 3) CHECK_EQ(args[2], CAFE + " " + NIHON);
}

void status(const std::string& dir) {
    write(dir + "/file", "12345");
    CHECK_EQ(host::make_directory(dir + "/sub"), std::string());
    host::FileStatus st;
    CHECK_EQ(host::file_status(dir + "/file", false, &st), std::string());
    CHECK(st.kind == FileKind::regular && st.size == 5);
    CHECK_EQ(host::file_status(dir + "\\sub", false, &st), std::string());
    CHECK(st.kind == FileKind::directory);
    CHECK(!host::file_status(dir + "/missing", false, &st).empty());
    CHECK(!host::file_status(dir + "/missing", true, &st).empty());
}

// A link to a directory is a reparse point: seen as a link unless followed,
// and never opened through with no_follow.
void links(const std::string& scratch) {
    host::FileStatus st;
    CHECK_EQ(host::file_status(scratch + "/dirlink", false, &st), std::string());
    CHECK(st.kind == FileKind::link);
    CHECK_EQ(host::file_status(scratch + "/dirlink", true, &st), std::string());
    CHECK(st.kind == FileKind::directory);
    std::string real, expected;
    CHECK_EQ(host::real_path(scratch + "/dirlink", &real), std::string());
    CHECK_EQ(host::real_path(scratch + "/sub", &expected), std::string());
    CHECK_EQ(real, expected);
    host::File f;
    CHECK(!f.open_read(scratch + "/dirlink", true).empty());
    CHECK(!f.create(scratch + "/dirlink", true).empty());
}

void files(const std::string& dir) {
    write(dir + "/f", "a much longer old text");
    write(dir + "/f", "hello");
    CHECK_EQ(contents(dir + "/f"), std::string("hello"));
    host::File r;
    CHECK_EQ(r.open_read(dir + "/f"), std::string());
    host::FileStatus st;
    CHECK_EQ(r.status(&st), std::string());
    CHECK(st.kind == FileKind::regular && st.size == 5);
    char buf[16];
    std::size_t got = 99;
    CHECK_EQ(r.read_at(buf, sizeof buf, 1, &got), std::string());
    CHECK_EQ(std::string(buf, got), std::string("ello"));
    CHECK_EQ(r.read_at(buf, sizeof buf, 5, &got), std::string());
    CHECK_EQ(got, std::size_t(0));
    CHECK_EQ(r.read_at(buf, sizeof buf, 1000, &got), std::string());
    CHECK_EQ(got, std::size_t(0));
    // A file can be read while another handle writes it (the packer notices
    // the change itself), and removed.
    host::File w;
    CHECK_EQ(w.create(dir + "/g"), std::string());
    host::File r2;
    CHECK_EQ(r2.open_read(dir + "/g"), std::string());
    CHECK_EQ(w.close(), std::string());
    CHECK_EQ(r2.close(), std::string());
    CHECK_EQ(host::remove_file(dir + "/g"), std::string());
    CHECK(!host::remove_file(dir + "/g").empty());
}

// The output is staged under a new name each time and moved over the path,
// replacing what is there; not committed, it leaves nothing, not even the
// directory levels made for it.
void output_file(const std::string& dir) {
    std::string d = dir + "/output";
    CHECK_EQ(host::make_directory(d), std::string());
    write(d + "/out.exe", "old contents");
    host::OutputFile a, b;
    CHECK_EQ(a.reach(d + "/out.exe"), std::string());
    host::FileStatus st;
    bool missing = true;
    CHECK_EQ(a.look(&st, &missing), std::string());
    CHECK(!missing && st.kind == FileKind::regular && st.size == 12);
    CHECK_EQ(a.stage(), std::string());
    CHECK_EQ(b.reach(d + "/out.exe"), std::string());
    CHECK_EQ(b.stage(), std::string());
    CHECK(a.staged_path() != b.staged_path());
    CHECK_EQ(a.write_all("hello, world", 12), std::string());
    CHECK_EQ(a.write_at("J", 1, 7), std::string());
    CHECK_EQ(a.commit(), std::string());
    CHECK_EQ(contents(d + "/out.exe"), std::string("hello, Jorld"));
    b.discard();
    std::vector<std::string> names;
    CHECK_EQ(host::list_directory(d, &names), std::string());
    CHECK(names == std::vector<std::string>{"out.exe"});
    {
        host::OutputFile c;
        CHECK_EQ(c.reach(d + "/missing/deeper/out.exe"), std::string());
        CHECK_EQ(c.look(&st, &missing), std::string());
        CHECK(missing);
        CHECK_EQ(c.stage(), std::string());
        CHECK(host::file_status(d + "/missing/deeper", false, &st).empty() && st.kind == FileKind::directory);
    }
    CHECK(!host::file_status(d + "/missing", false, &st).empty());
    write(d + "/plain", "");
    host::OutputFile e;
    CHECK(!e.reach(d + "/plain/out.exe").empty());
}

// The scratch file: beside the output while it is open, shared with nobody,
// read back through its handle, and gone once it is closed.
void scratch_file(const std::string& dir) {
    std::string d = dir + "/scratch";
    CHECK_EQ(host::make_directory(d), std::string());
    host::OutputFile o;
    CHECK_EQ(o.reach(d + "/out.exe"), std::string());
    host::File scratch;
    CHECK_EQ(o.make_scratch(&scratch), std::string());
    CHECK_EQ(scratch.write_all("KAY and more", 12), std::string());
    std::vector<std::string> names;
    CHECK_EQ(host::list_directory(d, &names), std::string());
    CHECK(names.size() == 1 && names[0].rfind(".out.exe.", 0) == 0);
    if (names.size() == 1) {
        host::File other;
        CHECK(!other.open_read(d + "/" + names[0]).empty());
    }
    host::FileStatus st;
    CHECK_EQ(scratch.status(&st), std::string());
    CHECK(st.kind == FileKind::regular && st.size == 12);
    char buf[16];
    std::size_t got = 0;
    CHECK_EQ(scratch.read_at(buf, sizeof buf, 0, &got), std::string());
    CHECK_EQ(std::string(buf, got), std::string("KAY and more"));
    CHECK_EQ(scratch.close(), std::string());
    CHECK_EQ(host::list_directory(d, &names), std::string());
    CHECK(names.empty());
}

void directories(const std::string& dir) {
    std::string d = dir + "/" + CAFE;
    CHECK_EQ(host::make_directory(d), std::string());
    CHECK_EQ(host::make_directory(d), std::string());  // already there: fine
    write(d + "/" + NIHON + ".txt", "x");
    write(d + "/plain", "");
    CHECK(!host::make_directory(d + "/plain").empty());  // a file, not a directory
    CHECK(!host::make_directory(d + "/no/such").empty());
    std::vector<std::string> names;
    CHECK_EQ(host::list_directory(d, &names), std::string());
    std::sort(names.begin(), names.end());
    CHECK(names == (std::vector<std::string>{"plain", NIHON + ".txt"}));
    CHECK(!host::list_directory(d + "/missing", &names).empty());
    std::string real;
    CHECK_EQ(host::real_path(d + "/./" + NIHON + ".txt", &real), std::string());
    CHECK(real.size() > 3 && real[1] == ':' && real[2] == '\\');
    CHECK(real.size() >= NIHON.size() + 4 && real.substr(real.size() - NIHON.size() - 4) == NIHON + ".txt");
}

void long_paths(const std::string& dir) {
    std::string p = dir;
    for (int i = 0; p.size() < 400; ++i) {
        p += "/level-" + std::to_string(i) + "-of-a-deep-tree";
        CHECK_EQ(host::make_directory(p), std::string());
    }
    write(p + "/deep.txt", "deep");
    CHECK_EQ(contents(p + "/deep.txt"), std::string("deep"));
    host::FileStatus st;
    CHECK_EQ(host::file_status(p + "/deep.txt", true, &st), std::string());
    CHECK(st.kind == FileKind::regular && st.size == 4);
    std::vector<std::string> names;
    CHECK_EQ(host::list_directory(p, &names), std::string());
    CHECK(names == std::vector<std::string>{"deep.txt"});
}

void mapping(const std::string& dir) {
    write(dir + "/m", "abc");
    write(dir + "/empty", "");
    host::Mapping m;
    CHECK_EQ(host::map_read_only(dir + "/m", &m), std::string());
    CHECK_EQ(std::string(reinterpret_cast<const char*>(m.data), m.size), std::string("abc"));
    host::unmap(m);
    CHECK_EQ(host::map_read_only(dir + "/empty", &m), std::string());
    CHECK(m.data != nullptr && m.size == 0);
    CHECK_EQ(host::map_read_only(dir, &m), std::string("not a regular file"));
    CHECK(!host::map_read_only(dir + "/missing", &m).empty());
    CHECK(m.data == nullptr);
}

void case_and_self() {
    struct Row {
        char16_t in, out;
    } rows[] = {{u'a', u'A'}, {u'1', u'1'}, {u'\u00e9', u'\u00c9'}, {u'\u03c9', u'\u03a9'}, {u'\u0436', u'\u0416'},
                {u'\xd83d', u'\xd83d'}};
    for (const Row& r : rows) CHECK_EQ(int(host::upper_case(r.in)), int(r.out));
    SetEnvironmentVariableW(L"SATCHEL_CHECK", L"caf\u00e9");
    CHECK_EQ(host::environment("SATCHEL_CHECK"), CAFE);
    CHECK_EQ(host::environment("SATCHEL_CHECK_UNSET"), std::string());
    // The directory of this program, as the system names it.
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring self = buf;
    self.resize(self.rfind(L'\\'));
    CHECK(host::self_directory() == host::utf8(std::filesystem::path(self)));
    CHECK(!host::self_directory().empty());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = host::arguments(argc, argv);
    command_line(args);
    if (args.size() < 2) return 100;
    std::string dir = args[1] + "/work";
    if (std::string e = host::make_directory(dir); !e.empty()) {
        std::printf("cannot make a scratch directory below %s: %s\n", args[1].c_str(), e.c_str());
        return 100;
    }
    status(dir);
    links(args[1]);
    files(dir);
    output_file(dir);
    scratch_file(dir);
    directories(dir);
    long_paths(dir);
    mapping(dir);
    case_and_self();
    std::printf("%d failed\n", failures);
    return failures;
}
