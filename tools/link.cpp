/*
 * Builds a launcher by running an external C++ toolchain: a generated source file pulls in the
 * attached data with .incbin, holds the configuration as UTF-16 arrays, and is compiled and linked
 * with two prebuilt static libraries. For windows-x64 a resource object is made between those two
 * steps. Intermediate files and the tools' common log live in one temporary directory, removed
 * when link_launcher returns. Errors travel as strings, empty meaning success, and a failed step
 * ends the sequence.
 */
#include "tools/link.h"

#include "buildcfg/shipped.h"
#include "tools/resources.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace satchel {

namespace {

struct Toolchain {
    std::string cxx;
    std::vector<std::string> link_flags;
    std::string rodata_section;
};

// Any name other than linux-x64 gets the Windows toolchain, so the target must have passed
// is_known_target first. An environment variable that is set but empty counts as unset.
Toolchain toolchain_for(const std::string& target) {
    if (target == "linux-x64") {
        const char* cxx = std::getenv("SATCHEL_CXX_LINUX");
        return {cxx && *cxx ? cxx : "g++",
                {"-static-libstdc++", "-static-libgcc", "-pthread", "-Wl,--gc-sections", "-s"},
                ".section .rodata"};
    }
    const char* cxx = std::getenv("SATCHEL_CXX_WINDOWS");
    return {cxx && *cxx ? cxx : "x86_64-w64-mingw32-g++",
            {"-municode", "-mwindows", "-static", "-Wl,--gc-sections", "-s", "-lshell32"},
            ".section .rdata,\"dr\""};
}

// Here extra is the number of continuation bytes, and 0x3F >> extra masks the payload bits of the
// lead byte. F0 9F 98 80 has extra 3 and yields 0x1F600; less 0x10000 that is 0xF600, which splits
// into D83D and DE00.
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        cp = extra ? c & (0x3F >> extra) : c;
        for (int k = 1; k <= extra && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// A UTF-16 string as an initializer list, so that no character needs escaping.
std::string units(const std::string& s) {
    // A stream of its own keeps std::hex away from the generated file's stream, where the data
    // length is written in decimal. An empty string gives {0}, so the array is always terminated.
    std::ostringstream out;
    out << "{";
    for (char16_t c : utf16(s)) out << "0x" << std::hex << unsigned(c) << ",";
    out << "0}";
    return out.str();
}

// Adds one level of escaping. The data path gets it twice because it is read twice, by the C++
// compiler inside a string literal and then by the assembler: a"b becomes a\"b, then a\\\"b. The
// section name needs one level only, since its quotes are meant for the assembler.
std::string quote_for_assembler(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Runs a program with arguments, no shell.  Returns "" or what went wrong.
std::string run(const std::vector<std::string>& args, const std::string& log_path) {
    pid_t pid = fork();
    if (pid < 0) return std::string("cannot start ") + args[0] + ": " + std::strerror(errno);
    if (pid == 0) {
        // Append mode lets the log collect the output of successive tools.
        FILE* log = std::fopen(log_path.c_str(), "a");
        if (log) {
            dup2(fileno(log), 1);
            dup2(fileno(log), 2);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
        // _exit skips the exit handlers and unflushed stdio buffers copied from the parent. 127 is
        // the status that the parent reads below as a missing program.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry, status would still be 0 and read as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return "the toolchain program '" + args[0] + "' is missing (install it, or run scripts/setup.sh)";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return args[0] + " failed:\n" + text.str();
    }
    return "";
}

std::string self_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// Owns one link's directory and deletes it with its contents. mkdtemp replaces the XXXXXX in
// place, hence the writable, null-terminated buffer; on failure path stays empty and the
// destructor removes nothing.
struct TempDir {
    std::string path;
    TempDir() {
        const char* t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/satchel-link-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

// target and icon keep the defaults of LauncherConfig. The description starts as the product name,
// so a caller that changes product has to set description too.
LauncherConfig shipped_config() {
    LauncherConfig c;
    c.spec = shipped::spec;
    c.company = shipped::company;
    c.product = shipped::product;
    c.description = shipped::product;
    c.version = shipped::version;
    c.file_version = shipped::file_version;
    c.product_version = shipped::product_version;
    return c;
}

bool is_known_target(const std::string& target) {
    return target == "windows-x64" || target == "linux-x64";
}

std::string launcher_library_dir(const std::string& target) {
    const char* over = std::getenv("SATCHEL_LIB_DIR");
    // An executable in /opt/bin leads to /opt/bin/../lib/satchel, whatever the current directory
    // is.
    std::string base = over && *over ? over : self_dir() + "/../lib/satchel";
    return base + "/" + target;
}

std::string link_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                          const std::string& output) {
    if (!is_known_target(config.target))
        return "unknown target '" + config.target + "' (use windows-x64 or linux-x64)";
    std::error_code ec;
    if (!fs::is_regular_file(attached_data_path, ec))
        return "cannot read attached data '" + attached_data_path + "': no such file";
    std::uintmax_t size = fs::file_size(attached_data_path, ec);
    if (ec) return "cannot read attached data '" + attached_data_path + "': " + ec.message();
    // Also keeps size - 3 below from wrapping round, as size is unsigned.
    if (size < 3)
        return "attached data '" + attached_data_path + "' is shorter than its 3-byte header";
    std::string libdir = launcher_library_dir(config.target);
    std::string library = libdir + "/libsatchel_launcher.a";
    std::string zstd = libdir + "/libzstd.a";
    if (!fs::exists(library) || !fs::exists(zstd))
        return "the " + config.target + " launcher library is missing in " + libdir;

    TempDir tmp;
    if (tmp.path.empty()) return std::string("cannot make a temporary directory: ") + std::strerror(errno);
    Toolchain tc = toolchain_for(config.target);
    std::string absolute_data = fs::absolute(attached_data_path).string();

    std::string unit = tmp.path + "/buildcfg.cpp";
    {
        // The block closes the stream, writing out its buffer, before the compiler opens the file.
        // In the generated code the data pointer starts at the header while input_length leaves it
        // out: a 1003-byte file gives 1000. The closing .text returns the assembler to the code
        // section for what the compiler emits next.
        std::ofstream out(unit);
        out << "// generated by satchel: the build configuration of one launcher\n"
               "#include <cstdint>\n"
               "struct BuildConfig {\n"
               "    const char16_t* spec; const char16_t* company; const char16_t* product;\n"
               "    const char16_t* version; const char16_t* file_version;\n"
               "    const char16_t* product_version; const std::uint8_t* attached_data;\n"
               "    std::uint64_t input_length;\n"
               "};\n"
               "asm(\"" << quote_for_assembler(tc.rodata_section) << "\\n\"\n"
               "    \".balign 16\\n\"\n"
               "    \".globl satchel_attached_data\\n\"\n"
               "    \"satchel_attached_data:\\n\"\n"
               "    \".incbin \\\"" << quote_for_assembler(quote_for_assembler(absolute_data)) << "\\\"\\n\"\n"
               "    \".text\\n\");\n"
               "extern \"C\" const std::uint8_t satchel_attached_data[];\n"
               "static const char16_t spec[] = " << units(config.spec) << ";\n"
               "static const char16_t company[] = " << units(config.company) << ";\n"
               "static const char16_t product[] = " << units(config.product) << ";\n"
               "static const char16_t version[] = " << units(config.version) << ";\n"
               "static const char16_t file_version[] = " << units(config.file_version) << ";\n"
               "static const char16_t product_version[] = " << units(config.product_version) << ";\n"
               "BuildConfig build_config = {spec, company, product, version, file_version,\n"
               "    product_version, satchel_attached_data, " << (size - 3) << "ull};\n";
        if (!out) return "cannot write " + unit;
    }
    std::string log = tmp.path + "/toolchain.log";
    std::string object = tmp.path + "/buildcfg.o";
    if (std::string e = run({tc.cxx, "-c", "-O2", unit, "-o", object}, log); !e.empty()) return e;

    // The empty third element is a slot for the output name, filled in later as link[2], so
    // nothing may be inserted before it.
    std::vector<std::string> link = {tc.cxx, "-o", "", object};
    if (config.target == "windows-x64") {
        std::string error;
        std::string rc = write_windows_resources(config, tmp.path, &error);
        if (rc.empty()) return error;
        const char* windres_env = std::getenv("SATCHEL_WINDRES");
        std::string windres = windres_env && *windres_env ? windres_env : "x86_64-w64-mingw32-windres";
        std::string res = tmp.path + "/resources.o";
        if (std::string e = run({windres, "--input-format=rc", "--output-format=coff", "-I", tmp.path,
                                 rc, res}, log);
            !e.empty())
            return e;
        link.push_back(res);
    }
    // Static archives are searched in command-line order, so they have to follow the objects that
    // need them.
    link.push_back(library);
    link.push_back(zstd);
    for (const std::string& f : tc.link_flags) link.push_back(f);

    // Link next to the output, then move it into place: never a half-written launcher.
    fs::path out_path = fs::absolute(output);
    // out/app.exe is linked as out/.app.exe.partial; the same directory keeps the rename within
    // one file system.
    std::string partial = (out_path.parent_path() / ("." + out_path.filename().string() + ".partial")).string();
    link[2] = partial;
    if (std::string e = run(link, log); !e.empty()) {
        fs::remove(partial, ec);
        return e;
    }
    fs::permissions(partial, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    fs::rename(partial, out_path, ec);
    if (ec) {
        fs::remove(partial, ec);
        return "cannot write '" + output + "': " + ec.message();
    }
    return "";
}

}  // namespace satchel
