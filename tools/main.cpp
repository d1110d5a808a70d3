// satchel: builds launchers that carry an application, and inspects them.
#include "tools/inspect.h"
#include "tools/interrupt.h"
#include "tools/image/image.h"
#include "tools/payload/payload_writer.h"
#include "tools/progress.h"
#include "tools/temp_dir.h"
#include "tools/payload/tree.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifndef SATCHEL_VERSION
// Has to be a string literal, because main joins it to "satchel " by literal concatenation.
#define SATCHEL_VERSION "0"
#endif

namespace {

constexpr int EXIT_REFUSED = 1;  // the work could not be done; nothing was left behind
constexpr int EXIT_USAGE = 2;    // the command line was wrong

// Shown at the end of the help for pack. In a raw string the backslashes stand for themselves, but
// a closing parenthesis directly followed by a double quote would end it. The rules on names,
// links and order are enforced by collect_tree, so a change there has to be matched here.
const char* PACK_FOOTER = R"(
The entry becomes the first record and is what the launcher runs; every other
regular file below APP_DIR follows, in order of name, so the same tree and
options always give the same launcher, byte for byte.  Names are stored
relative to APP_DIR with '\' between levels.

Empty directories are not represented: only files have records, and the
launcher creates the directories above each file it writes.

A symbolic link is packed as the regular file it leads to when that file lies
inside APP_DIR; any other link is refused.  Also refused, with no output left
behind: a missing entry, a name over 1023 UTF-16 units, a name holding '\' or
':', a name that is not valid UTF-8, anything that is not a regular file or a
directory, a file that cannot be read or that changes while it is packed, and
for windows-x64 names that differ only in letter case, names Windows cannot
create or would change, and a .bat or .cmd entry.

Every configuration option defaults to the shipped build's value; the version
resource and the {COMPANY} {PRODUCT} {VERSION} {FILE_VERSION}
{PRODUCT_VERSION} tokens of the spec take the values given here.

The spec's tokens must be ones the launcher knows, each closed by '}'.

With --attached-data FILE the launcher is written around attached data made
elsewhere (the 'KAY' header, one Zstandard frame and any trailing bytes),
used unchanged; a spec the launcher cannot expand is then only warned about.)";

// Returns the exit status as well as printing, so a failing step can end main with return
// refuse(...).
int refuse(const std::string& message) {
    std::fprintf(stderr, "satchel: %s\n", message.c_str());
    return EXIT_REFUSED;
}

}  // namespace

// Declares the options, which bind straight to local variables, then parses, then dispatches. The
// three inspection commands return at once; everything after them is pack, which checks its
// options, collects the tree, writes the attached data to a temporary file and has the launcher
// written around it.
int main(int argc, char** argv) {
    CLI::App app{"satchel: ship an application as one executable that unpacks and runs it"};
    app.set_version_flag("--version", "satchel " SATCHEL_VERSION);
    // Exactly one subcommand is accepted, which is why the code after the inspection commands can
    // take pack for granted.
    app.require_subcommand(1);
    app.footer("Run 'satchel COMMAND --help' for the options of a command.");

    // The options below write into this object, so a field whose option is not given keeps the
    // shipped value.
    satchel::LauncherConfig config = satchel::shipped_config();
    satchel::CompressOptions compress;
    std::string app_dir, entry, attached_data, output;
    bool no_checksum = false, console = false;

    CLI::App* pack = app.add_subcommand("pack", "build a launcher from an application directory");
    pack->footer(PACK_FOOTER);
    // The Option pointers are kept for the exclusions below and for count(), which tells an option
    // that was given from one left at its default.
    CLI::Option* dir_opt = pack->add_option("APP_DIR", app_dir, "the application directory")->type_name("DIR");
    CLI::Option* entry_opt =
        pack->add_option("--entry,-e", entry, "the program to run, relative to APP_DIR (for example bin/app.exe)")
            ->type_name("REL_PATH");
    CLI::Option* data_opt =
        pack->add_option("--attached-data", attached_data, "write the launcher around attached data made elsewhere, unchanged")
            ->type_name("FILE");
    pack->add_option("--output,-o", output, "the launcher to write")->required()->type_name("OUT");
    pack->add_option("--target,-t", config.target, "windows-x64 (the default) or linux-x64")
        ->check(CLI::IsMember({"windows-x64", "linux-x64"}));
    pack->add_option("--spec", config.spec, "directory spec of the target directory, tokens such as {CACHE_DIR}")
        ->type_name("TEXT");
    pack->add_option("--company", config.company, "COMPANY: {COMPANY}, and CompanyName of the version resource")
        ->type_name("TEXT");
    pack->add_option("--product", config.product, "PRODUCT: {PRODUCT}, and ProductName")->type_name("TEXT");
    CLI::Option* description_opt =
        pack->add_option("--description", config.description, "FileDescription (default: the product)")
            ->type_name("TEXT");
    // Distinct from the program's own --version flag: after the word pack it takes a value.
    CLI::Option* version_opt =
        pack->add_option("--version", config.version, "VERSION, A.B.C.D: {VERSION}; the default of the next two")
            ->type_name("V");
    CLI::Option* file_version_opt =
        pack->add_option("--file-version", config.file_version, "FILE_VERSION, A.B.C.D: {FILE_VERSION}, FileVersion")
            ->type_name("V");
    CLI::Option* product_version_opt =
        pack->add_option("--product-version", config.product_version,
                         "PRODUCT_VERSION, A.B.C.D: {PRODUCT_VERSION}, ProductVersion")
            ->type_name("V");
    pack->add_option("--icon", config.icon, "windows-x64: the icon (default: satchel's own)")->type_name("FILE.ico");
    CLI::Option* level_opt = pack->add_option("--level,-l", compress.level, "Zstandard level, 1 to 22 (default 19)")
                                 ->check(CLI::Range(1, 22));
    CLI::Option* threads_opt =
        pack->add_option("--threads,-T", compress.threads, "compression threads (default: one per core)")
            ->check(CLI::Range(1, 200));
    CLI::Option* no_checksum_opt = pack->add_flag(
        "--no-checksum", no_checksum, "leave out the frame's content checksum (a damaged launcher then may unpack "
                                      "wrong bytes instead of failing)");
    pack->add_flag("--quiet,-q", compress.quiet, "no progress line");
    pack->add_flag("--console", console,
                   "windows-x64: a console program, which shares the console it is started from with the "
                   "application (default: a GUI program)");
    // These options shape the data while it is being made, so they have no meaning beside data
    // that already exists. Giving both is a parse error and ends with EXIT_USAGE.
    dir_opt->excludes(data_opt);
    entry_opt->excludes(data_opt);
    for (CLI::Option* o : {level_opt, threads_opt, no_checksum_opt}) o->excludes(data_opt);

    satchel::InspectOptions inspect;
    // Shared by list, verify and extract, which works because only one of them can be parsed in a
    // run.
    std::string file, extract_dir;
    CLI::App* list = app.add_subcommand("list", "list the records of a launcher or attached data");
    list->add_option("FILE", file, "a launcher of either target, or an attached-data file")->required();
    list->add_flag("--quiet,-q", inspect.quiet, "accepted for symmetry; list shows no progress line");
    list->footer("Prints one line per record (size in bytes, crc, name), then the totals.");
    CLI::App* verify = app.add_subcommand("verify", "decode everything and check each record's crc");
    verify->add_option("FILE", file, "a launcher of either target, or an attached-data file")->required();
    verify->add_flag("--quiet,-q", inspect.quiet, "no progress line");
    verify->footer("Exits with 1 and names the first record that does not match its crc or does not decode.");
    CLI::App* extract = app.add_subcommand("extract", "unpack the files without running anything");
    extract->add_option("FILE", file, "a launcher of either target, or an attached-data file")->required();
    extract->add_option("DIR", extract_dir, "where the files go")->required();
    extract->add_flag("--quiet,-q", inspect.quiet, "no progress line");
    extract->footer("Files land below DIR as the launcher writes them below its target directory: a file\n"
                    "that already has the record's size and crc is left alone.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error. Help and version arrive as
        // exceptions too, with code 0; the library's different error codes all become EXIT_USAGE.
        int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }

    if (list->parsed()) return satchel::list_command(file, inspect);
    if (verify->parsed()) return satchel::verify_command(file, inspect);
    if (extract->parsed()) return satchel::extract_command(file, extract_dir, inspect);

    // pack
    if (app_dir.empty() == attached_data.empty()) {
        // Reached when neither was given, since the exclusion has already rejected both together.
        // An empty argument counts as not given.
        std::fprintf(stderr, "satchel pack: give either APP_DIR with --entry, or --attached-data FILE\n");
        return EXIT_USAGE;
    }
    // The option cannot be marked required() above, since --attached-data excludes it.
    if (!app_dir.empty() && entry.empty()) {
        std::fprintf(stderr, "satchel pack: --entry is required with APP_DIR\n");
        return EXIT_USAGE;
    }
    // shipped_config copied the shipped product into the description, so --product alone would
    // leave the old name there.
    if (description_opt->count() == 0) config.description = config.product;
    if (version_opt->count() > 0) {
        if (file_version_opt->count() == 0) config.file_version = config.version;
        if (product_version_opt->count() == 0) config.product_version = config.version;
    }
    compress.checksum = !no_checksum;
    if (console && config.target != "windows-x64") {
        std::fprintf(stderr, "satchel pack: --console is for windows-x64 launchers (a linux-x64 launcher always "
                             "shares its terminal)\n");
        return EXIT_REFUSED;
    }
    // Configuration and output are checked before the tree is read, so a mistake there is reported
    // before any compression.
    if (std::string e = satchel::validate_config(config); !e.empty()) return refuse(e);
    if (std::string e = satchel::check_output(output); !e.empty()) return refuse(e);
    // Comes before the first temporary file is made, so that a signal during the long work can end
    // in an ordinary refusal instead of killing the process halfway.
    satchel::catch_interrupts();

    // Writing around attached data made elsewhere takes what it is given, also a
    // spec the launcher will not expand (to see what the launcher then does).
    if (std::string e = satchel::check_spec(config.spec); !e.empty()) {
        if (attached_data.empty()) return refuse(e);
        std::fprintf(stderr, "satchel: warning: %s; the launcher will stop at its start\n", e.c_str());
    }
    // Past this branch, app_dir and entry are both known to be set.
    if (!attached_data.empty()) {
        std::string e = satchel::write_launcher(config, attached_data, output, console);
        return e.empty() ? 0 : refuse(e);
    }

    std::vector<satchel::SourceFile> files;
    if (std::string e = satchel::collect_tree(app_dir, entry, config.target, &files); !e.empty()) return refuse(e);
    std::error_code ec;
    // The output may not exist yet, which weakly_canonical accepts. Resolving links and '..' in
    // both paths makes app/../app/x.exe show up as lying inside app.
    auto out_abs = std::filesystem::weakly_canonical(output, ec);
    auto dir_abs = std::filesystem::weakly_canonical(app_dir, ec);
    // The added '/' makes this a test for whole directory names: below /a/app, /a/app/x.exe is
    // refused but /a/app2/x.exe is not.
    if (!ec && out_abs.string().rfind(dir_abs.string() + "/", 0) == 0)
        return refuse("the output '" + output + "' lies inside the application directory, so a second pack "
                      "would carry the first launcher");
    satchel::TempDir tmp;
    // An empty path means creation failed; going on would put the data at /attached.bin.
    if (tmp.path().empty()) return refuse(std::string("cannot make a temporary directory: ") + std::strerror(errno));
    std::string data = tmp.path() + "/attached.bin";
    std::uint64_t frame_size = 0;
    if (std::string e = satchel::write_attached_data(files, compress, data, &frame_size); !e.empty())
        return refuse(e);
    // Catches a signal that came during compression without making write_attached_data fail,
    // before the launcher is begun.
    if (satchel::interrupted()) return refuse("interrupted");
    if (std::string e = satchel::write_launcher(config, data, output, console); !e.empty()) return refuse(e);
    // The file sizes are those seen while walking the tree; frame_size is needed for this line
    // only.
    if (!compress.quiet && satchel::Progress::terminal()) {
        std::uint64_t bytes = 0;
        for (const satchel::SourceFile& f : files) bytes += f.size;
        std::fprintf(stderr, "satchel: %s: %zu files, %s, compressed to %s\n", output.c_str(), files.size(),
                     satchel::format_bytes(double(bytes)).c_str(), satchel::format_bytes(double(frame_size)).c_str());
    }
    return 0;
}
