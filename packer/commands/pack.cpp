// satchel pack: builds a launcher from an application directory, or around
// attached data made elsewhere.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/host/host.h"
#include "packer/host/paths.h"
#include "packer/interrupt.h"
#include "packer/image/image.h"
#include "packer/tree/payload_writer.h"
#include "packer/progress.h"
#include "packer/tree/entry_kind.h"
#include "packer/tree/tree.h"
#include "packer/utf.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace satchel::commands {
namespace {

// Above this many bytes of files a launcher that checks every file's CRC-32
// at each start is told how to skip it.
constexpr std::uint64_t WARM_START_HINT_BYTES = std::uint64_t(32) << 20;

const char* PACK_FOOTER = R"(
The entry becomes the first record and is what the launcher runs; every other
regular file below APP_DIR follows, in order of name, so the same tree and
options always give the same launcher, byte for byte.  Names are stored
relative to APP_DIR with '\' between levels.

Empty directories are not represented: only files have records, and the
launcher creates the directories above each file it writes.

--exclude PATTERN (repeatable) leaves out every path below APP_DIR that the
pattern matches, before anything else is done with it: it is not read and not
refused.  The pattern is matched against the whole relative path with '/'
between levels: '*' within one level, '?' one character, '**' across levels
('**/' also matches no level), a trailing '/' for directories only.  For
example: --exclude '**/__pycache__/' --exclude '**/*.pyc' --exclude 'tests/'.

A symbolic link is packed as the regular file or the directory it leads to when
that lies inside APP_DIR; a link to a directory that holds the link itself is a
loop and refused, and so is a link leading outside APP_DIR (--exclude leaves it
out).  The entry must be a program of the target: for windows-x64 a PE32+
executable for x86-64, for linux-x64 an x86-64 ELF executable or a script
beginning with #!.  Also refused: a missing entry, a name over 1023 UTF-16
units, a name holding '\' or ':', a name that is not valid UTF-8, anything that
is not a regular file or a directory, a file that cannot be read or that
changes while it is packed, and for windows-x64 names that differ only in
letter case, names Windows cannot create or would change, and a .bat or .cmd
entry.  The whole tree is checked first and every problem named (50 at most,
then their count); then nothing is written.

Exit status: 0 done, 1 refused (nothing was left behind), 2 a wrong command
line (an unknown option, a value an option does not take, options that do
not go together), 130 or 143 stopped by Ctrl+C (SIGINT) or SIGTERM, at any
point, also during compression (nothing was left behind; on Windows the
status is 0xC000013A).

Without identity options a launcher is your own: PRODUCT is the output's file
name without .exe, COMPANY is empty, VERSION is 1.0.0.0, and the spec
{CACHE_DIR}\{PRODUCT}\app-{VERSION} keeps different products and versions
apart (app- keeps the unpacked files apart from what the application keeps
below {CACHE_DIR}\{PRODUCT} itself).  After an unpack it removes the files an
earlier unpack left there that its payload no longer has (--no-prune keeps
them), and once a new version's program runs, every other app-* unpack of the
product but the newest (--keep-versions; never one that a program still runs
from).  The launcher keeps .satchel-record and .satchel-lock beside the files
for that (and .satchel-stamp with --reuse stamp): no file of the tree may take
those names.
--shipped takes the shipped build's configuration instead for every option not
given.  The version resource and the {COMPANY} {PRODUCT} {VERSION}
{FILE_VERSION} {PRODUCT_VERSION} tokens of the spec take these values; the
summary line names the product, the version and where the launcher unpacks.
A version is numbers (1.2 is 1.2.0.0; a tag's v goes: v1.2 is 1.2) or goes on with a pre-release or build
part (0.28.2-beta, 7.0.0-dev.20260707.2): the numbers make the fixed version,
zero-filled, and the whole text is FileVersion, ProductVersion and {VERSION}.

The spec's tokens must be ones the launcher knows, each closed by '}'.

With --attached-data FILE the launcher is written around attached data made
elsewhere (the 'KAY' header, one Zstandard frame and any trailing bytes),
used unchanged; a spec the launcher cannot expand is then only warned about.)";

constexpr std::size_t PROBLEMS_SHOWN = 50;

int refuse_tree(const std::vector<std::string>& problems) {
    for (std::size_t i = 0; i < problems.size() && i < PROBLEMS_SHOWN; ++i)
        error("pack", EXIT_REFUSED, problems[i]);
    if (problems.size() > PROBLEMS_SHOWN)
        error("pack", EXIT_REFUSED, "and " + std::to_string(problems.size() - PROBLEMS_SHOWN) + " more problem" +
                                        (problems.size() - PROBLEMS_SHOWN == 1 ? "" : "s"));
    if (problems.size() > 1)
        error("pack", EXIT_REFUSED, std::to_string(problems.size()) + " problems; nothing was written");
    return EXIT_REFUSED;
}

// A fixed argument "{APP}\NAME" that names nothing in the tree is most
// likely a typing error; it is only warned about, since the child may make
// the file itself or take the name for something else.
void warn_fixed_arguments(const satchel::LauncherConfig& config, const std::vector<satchel::SourceFile>& files) {
    const bool windows = config.target != "linux-x64";
    auto fold = [&](std::u16string s) {
        if (windows)
            for (char16_t& c : s)
                if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        return s;
    };
    for (const std::string& arg : config.fixed_args) {
        std::u16string shown = satchel::fixed_argument_record(arg);
        while (!shown.empty() && shown.back() == u'\\') shown.pop_back();
        std::u16string name = fold(shown);
        if (name.empty()) continue;
        bool found = false;  // a file of that name, or a directory above one
        for (const satchel::SourceFile& f : files) {
            std::u16string have = fold(f.name);
            if (have == name || (have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
                                 have[name.size()] == u'\\')) {
                found = true;
                break;
            }
        }
        if (!found)
            warn("--arg '" + satchel::bytes_for_display(arg) + "' names " + satchel::utf16_for_display(shown) +
                 ", which is not in the application directory");
    }
}

// A file of the tree at the name of a file the launcher keeps for itself in
// its target directory: "" when there is none.  Compared as the target's file
// system compares names (the stamp's, of old, in any letter case).
std::string reserved_name_in(const satchel::LauncherConfig& config, bool user_build,
                             const std::vector<satchel::SourceFile>& files) {
    const bool windows = config.target != "linux-x64";
    for (const std::u16string& reserved : satchel::reserved_file_names(config, user_build)) {
        const bool stamp = reserved == satchel::STAMP_FILE_NAME;
        const bool fold = windows || (stamp && !user_build);
        for (const satchel::SourceFile& f : files) {
            if (fold ? satchel::fold_case(f.name) != satchel::fold_case(reserved) : f.name != reserved) continue;
            std::string shown = "'" + satchel::bytes_for_display(satchel::host::shown_path(f.shown)) + "'";
            if (stamp && !user_build)
                return shown + " has the name of the start stamp that --reuse stamp keeps beside it; rename it or "
                               "pack with --reuse crc";
            return shown + " has the name of " +
                   (stamp ? std::string("the start stamp")
                          : reserved == satchel::LOCK_FILE_NAME ? "the lock" : "the record of what it unpacked") +
                   " that the launcher keeps in its target directory" +
                   (windows ? " (names are compared in any letter case for windows-x64)" : "") + "; rename it";
        }
    }
    return "";
}

class Pack {
public:
    explicit Pack(CLI::App& app);  // declares pack and its options on app
    Pack(const Pack&) = delete;    // the options write to its members
    Pack& operator=(const Pack&) = delete;
    int run();

    CLI::App* pack = nullptr;

private:
    // A message that no stream can take shows in a window: as the options
    // say, else for a GUI launcher of the user's own (a console one has its
    // console, and the shipped build shows nothing).  Once the subsystem is
    // known.
    void settle_error_window() {
        config.error_window = error_window || (!no_error_window && !use_shipped && !console &&
                                               config.target == "windows-x64");
    }
    const satchel::LauncherConfig shipped = satchel::shipped_config();
    satchel::LauncherConfig config;  // the values given; the rest is filled in after parsing
    bool use_shipped = false;
    satchel::CompressOptions compress;
    std::string app_dir, entry, attached_data, output, level_text = "19", threads_text;
    std::vector<std::string> excludes;
    bool no_checksum = false, console = false, gui = false, one_thread = false;
    bool error_window = false, no_error_window = false;
    // What the launcher removes: --prune / --no-prune, --keep-versions N|all.
    bool prune = false, no_prune = false;
    std::string keep_versions_text;
    CLI::Option* keep_versions_opt = nullptr;
    std::string settle_removal(const satchel::LauncherConfig& defaults);
    // The options whose count run() asks for.
    CLI::Option* spec_opt = nullptr;
    CLI::Option* company_opt = nullptr;
    CLI::Option* product_opt = nullptr;
    CLI::Option* description_opt = nullptr;
    CLI::Option* version_opt = nullptr;
    CLI::Option* file_version_opt = nullptr;
    CLI::Option* product_version_opt = nullptr;
    CLI::Option* level_opt = nullptr;
    CLI::Option* threads_opt = nullptr;
    std::vector<CLI::Option*> windows_only;
};

Pack::Pack(CLI::App& app) {
    auto shipped_value = [](const std::string& v) { return " (default: " + v + ")"; };
    auto user_value = [](const std::string& v, const std::string& shipped_v) {
        return " (default: " + v + "; --shipped: " + shipped_v + ")";
    };

    pack = app.add_subcommand("pack", "build a launcher from an application directory");
    pack->footer(PACK_FOOTER);
    pack->allow_extras();  // reported by main, in satchel's own words
    CLI::Option* dir_opt = pack->add_option("APP_DIR", app_dir, "the application directory")->type_name("DIR");
    CLI::Option* entry_opt =
        pack->add_option("--entry,-e", entry, "the program to run, relative to APP_DIR (for example bin/app.exe)")
            ->type_name("REL_PATH");
    CLI::Option* exclude_opt =
        pack->add_option("--exclude,-x", excludes,
                         "leave out what PATTERN matches (repeatable; '*', '**', a trailing '/' for directories)")
            ->type_name("PATTERN")
            ->allow_extra_args(false);
    CLI::Option* data_opt =
        pack->add_option("--attached-data", attached_data, "write the launcher around attached data made elsewhere, unchanged")
            ->type_name("FILE");
    pack->add_option("--output,-o", output, "the launcher to write (its directory is made when missing)")
        ->type_name("OUT");
    pack->add_option("--target,-t", config.target, "windows-x64 or linux-x64" + shipped_value(shipped.target))
        ->type_name("TARGET");
    spec_opt =
        pack->add_option("--spec", config.spec,
                         "directory spec of the target directory, tokens such as {CACHE_DIR}" +
                             user_value(satchel::DEFAULT_SPEC, shipped.spec))
            ->type_name("TEXT");
    company_opt =
        pack->add_option("--company", config.company,
                         "COMPANY: {COMPANY}, and CompanyName of the version resource" +
                             user_value("none", shipped.company))
            ->type_name("TEXT");
    product_opt =
        pack->add_option("--product", config.product,
                         "PRODUCT: {PRODUCT}, and ProductName" +
                             user_value("the output's file name without .exe", shipped.product))
            ->type_name("TEXT");
    description_opt =
        pack->add_option("--description", config.description, "FileDescription (default: the product)")
            ->type_name("TEXT");
    pack->add_option("--copyright", config.copyright, "LegalCopyright (default: none)")->type_name("TEXT");
    version_opt =
        pack->add_option("--version", config.version,
                         "VERSION, A.B.C.D (1.2 is 1.2.0.0) or with a pre-release part (0.28.2-beta): {VERSION}; "
                         "the default of the next two" +
                             user_value(satchel::DEFAULT_VERSION, shipped.version))
            ->type_name("V");
    file_version_opt =
        pack->add_option("--file-version", config.file_version,
                         "FILE_VERSION: {FILE_VERSION}, FileVersion (default: the version, else " +
                             std::string(satchel::DEFAULT_VERSION) + "; --shipped: " + shipped.file_version + ")")
            ->type_name("V");
    product_version_opt =
        pack->add_option("--product-version", config.product_version,
                         "PRODUCT_VERSION: {PRODUCT_VERSION}, ProductVersion (default: the version, else " +
                             std::string(satchel::DEFAULT_VERSION) + "; --shipped: " + shipped.product_version + ")")
            ->type_name("V");
    CLI::Option* icon_opt =
        pack->add_option("--icon", config.icon, "windows-x64: the icon (default: satchel's own)")->type_name("FILE.ico");
    // Options that only a windows-x64 launcher has are listed in windows_only below.
    level_opt =
        pack->add_option("--level,-l", level_text,
                         "Zstandard level, 1 to 22 (default: 19); on 15 cores 19 takes about 12 s for 60 MiB and "
                         "1 min for 640 MiB, 15 a third of that for a launcher 15-40% larger, 3 a 30th of it for "
                         "30-55% larger")
            ->type_name("N");
    threads_opt =
        pack->add_option("--threads,-T", threads_text, "compression threads, 1 to 200 (default: one per core)")
            ->type_name("N");
    CLI::Option* no_checksum_opt = pack->add_flag(
        "--no-checksum", no_checksum, "leave out the frame's content checksum (default: kept; a damaged launcher "
                                      "without it may unpack wrong bytes instead of failing)");
    pack->add_flag("--quiet,-q", compress.quiet, "no progress line and no summary (default: both, the progress "
                                                 "line only on a terminal)");
    pack->add_option("--reuse", config.reuse,
                     "how a start finds the files it may keep: crc, the CRC-32 of every file at every start, or "
                     "stamp, a start stamp in the target directory that lets a start whose files all have the size "
                     "and time the last complete start left go straight to the program (default: crc)")
        ->type_name("crc|stamp");
    CLI::Option* console_opt = pack->add_flag(
        "--console", console,
        "windows-x64: a console program, which shares the console it is started from with the application "
        "(default: what the entry is; --shipped and --attached-data: a GUI program)");
    CLI::Option* gui_opt = pack->add_flag(
        "--gui", gui, "windows-x64: a GUI program, which has no console of its own (default: what the entry is)");
    gui_opt->excludes(console_opt);
    CLI::Option* error_window_opt = pack->add_flag(
        "--error-window", error_window,
        "windows-x64: a message of the launcher that no stream can take (started from Explorer, with no console) "
        "shows in a message box titled with the product before it ends as it would have (default: for a GUI "
        "launcher; not for a console one, nor with --shipped)");
    CLI::Option* no_error_window_opt =
        pack->add_flag("--no-error-window", no_error_window,
                       "windows-x64: no message box; a message that no stream can take is lost");
    no_error_window_opt->excludes(error_window_opt);
    pack->add_option("--arg", config.fixed_args,
                     "an argument the child gets before the caller's (repeatable, in order; {APP} is the target "
                     "directory, {{ and }} are braces; default: none)")
        ->type_name("TEXT")
        ->allow_extra_args(false);
    pack->add_option("--env", config.fixed_env,
                     "a variable set for the child (repeatable; {APP}, {{ and }} as for --arg; default: none)")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    pack->add_flag("--one-thread", one_thread,
                   "the launcher decodes on the thread that writes the files (default: a thread of its own decodes "
                   "ahead of them where there is more than one processor; --shipped: one thread)");
    CLI::Option* prune_opt = pack->add_flag(
        "--prune", prune,
        "after an unpack, remove the files an earlier unpack into the target directory left that this payload no "
        "longer has (never files the application made itself) (default: on; --shipped: off)");
    pack->add_flag("--no-prune", no_prune, "leave such files where they are")->excludes(prune_opt);
    keep_versions_opt =
        pack->add_option("--keep-versions", keep_versions_text,
                         "with a target directory named app-*, the unpacks of the product kept beside it, its own "
                         "included, once a new version's first start has its program running; the others are "
                         "removed when nothing runs from them; all keeps every one (default: " +
                             std::to_string(satchel::DEFAULT_KEEP_VERSIONS) + "; --shipped: all)")
            ->type_name("N|all");
    pack->add_flag("--shipped", use_shipped,
                   "the shipped build's configuration: its spec, company, product and versions for every one of "
                   "those options not given (default: the user's own, as above)");
    windows_only = {icon_opt, console_opt, gui_opt, error_window_opt, no_error_window_opt};
    dir_opt->excludes(data_opt);
    entry_opt->excludes(data_opt);
    for (CLI::Option* o : {level_opt, threads_opt, no_checksum_opt, exclude_opt}) o->excludes(data_opt);
}

// Pruning and the versions kept: the options given, else the defaults
// (the user's own: on and two; --shipped: none of it).
std::string Pack::settle_removal(const satchel::LauncherConfig& defaults) {
    config.prune = prune || (!no_prune && defaults.prune);
    config.keep_versions = defaults.keep_versions;
    if (keep_versions_opt->count() == 0) return "";
    if (keep_versions_text == "all") {
        config.keep_versions = 0;
        return "";
    }
    int kept = 0;
    std::string e = whole_number("--keep-versions", keep_versions_text, 1, 65535, "the number of versions kept", &kept);
    if (!e.empty()) return e + ", or all";
    config.keep_versions = std::uint32_t(kept);
    return "";
}

int Pack::run() {
    // First everything the command line alone decides, as usage errors.
    auto usage = [&](const std::string& message) { return error("pack", EXIT_USAGE, message); };
    if (app_dir.empty() == attached_data.empty())
        return usage("give either APP_DIR with --entry, or --attached-data FILE");
    if (!app_dir.empty() && entry.empty()) return usage("--entry is required with APP_DIR");
    if (output.empty()) return usage("--output is required: the launcher to write");
    if (!satchel::is_known_target(config.target))
        return usage("--target '" + satchel::bytes_for_display(config.target) +
                     "': the target is windows-x64 or linux-x64");
    if (level_opt->count() > 0)
        if (std::string e = whole_number("--level", level_text, 1, 22, "the Zstandard level", &compress.level);
            !e.empty())
            return usage(e);
    if (threads_opt->count() > 0) {
        int threads = 0;
        if (std::string e = whole_number("--threads", threads_text, 1, 200, "the number of threads", &threads);
            !e.empty())
            return usage(e);
        compress.threads = unsigned(threads);
    }
    if (config.reuse != "crc" && config.reuse != "stamp")
        return usage("--reuse '" + satchel::bytes_for_display(config.reuse) + "': crc or stamp");
    for (const std::string& x : excludes)
        if (std::string e = satchel::check_exclude_pattern(x); !e.empty())
            return usage("--exclude '" + satchel::bytes_for_display(x) + "': " + e);
    if (config.target == "linux-x64")
        for (CLI::Option* o : windows_only)
            if (o->count() > 0)
                return error("pack", EXIT_REFUSED,
                             o->get_name() + " is for windows-x64 launchers; a linux-x64 launcher has none");
    // What is not given comes from the shipped build (--shipped) or is the
    // user's own: the product named after the output.
    const satchel::LauncherConfig defaults =
        use_shipped ? shipped
                    : satchel::user_config(satchel::host::utf8(satchel::host::fs_path(output).filename()));
    if (spec_opt->count() == 0) config.spec = defaults.spec;
    if (company_opt->count() == 0) config.company = defaults.company;
    if (product_opt->count() == 0) config.product = defaults.product;
    if (version_opt->count() == 0) config.version = defaults.version;
    if (file_version_opt->count() == 0) config.file_version = defaults.file_version;
    if (product_version_opt->count() == 0) config.product_version = defaults.product_version;
    config.original_filename = defaults.original_filename;
    config.decode_ahead = defaults.decode_ahead && !one_thread;
    config.version = satchel::complete_version(config.version);
    config.file_version = satchel::complete_version(config.file_version);
    config.product_version = satchel::complete_version(config.product_version);
    if (description_opt->count() == 0) config.description = config.product;
    if (std::string e = settle_removal(defaults); !e.empty()) return usage(e);
    if (version_opt->count() > 0) {
        if (file_version_opt->count() == 0) config.file_version = config.version;
        if (product_version_opt->count() == 0) config.product_version = config.version;
    }
    compress.checksum = !no_checksum;
    if (std::string e = satchel::validate_config(config); !e.empty()) return usage(e);
    if (std::string e = satchel::check_fixed(config); !e.empty()) return usage(e);

    // Writing around attached data made elsewhere takes what it is given, also a
    // spec the launcher will not expand (to see what the launcher then does).
    if (satchel::SpecCheck s = satchel::check_spec(config.spec); !s.problem.empty()) {
        if (attached_data.empty()) return usage(s.problem);
        std::fprintf(stderr, "satchel pack: warning: %s; %s\n", s.problem.c_str(), s.outcome.c_str());
    }
    if (config.target == "linux-x64")
        if (std::string p = satchel::linux_drive_letter_path(config.spec); !p.empty())
            std::fprintf(stderr,
                         "satchel pack: warning: --spec '%s' begins with a drive letter, which Linux does not have: "
                         "the linux-x64 launcher makes the directory '%s' below the directory it is started in\n",
                         satchel::bytes_for_display(config.spec).c_str(), satchel::bytes_for_display(p).c_str());
    for (const std::string& w : satchel::spec_warnings(config, version_opt->count() > 0))
        warn(w);
    if (config.target == "windows-x64" && !satchel::ends_with_exe(output))
        warn("--output '" + satchel::bytes_for_display(satchel::host::shown_path(output)) +
             "' does not end in .exe: Windows runs a program by that name only, Explorer and the command prompt "
             "take anything else for a document");

    auto refuse = [&](const std::string& message) {
        if (satchel::interrupted())
            return error("pack", satchel::interrupt_exit_status(), "interrupted; nothing was left behind");
        return error("pack", EXIT_REFUSED, message);
    };
    // The output is staged in a new file beside it, made first: an output that
    // cannot be written is known before any work, and what is not finished is
    // removed with it (and the directories made for it).
    satchel::host::OutputFile staged;
    if (!attached_data.empty()) {
        if (std::string e = satchel::stage_output(output, &staged); !e.empty()) return refuse(e);
        settle_error_window();
        if (std::string e = satchel::write_launcher(config, attached_data, staged, console); !e.empty()) return refuse(e);
        print_warnings();
        return 0;
    }

    // Everything that can be checked is checked before the compression starts:
    // the output, the launcher image (and the icon), then the entry and the tree.
    satchel::TreeOptions tree_options;
    tree_options.target = config.target;
    for (const std::string& x : excludes) tree_options.excludes.emplace_back(x);
    std::vector<bool> exclude_used(excludes.size(), false);
    std::string inside;  // the output's path below APP_DIR, '/' between levels, when it lies there
    std::error_code ec;
    auto out_abs = std::filesystem::weakly_canonical(satchel::host::fs_path(output), ec);
    auto dir_abs = std::filesystem::weakly_canonical(satchel::host::fs_path(app_dir), ec);
    auto [out_end, dir_end] = std::mismatch(out_abs.begin(), out_abs.end(), dir_abs.begin(), dir_abs.end());
    if (!ec && dir_end == dir_abs.end() && out_end != out_abs.end()) {
        // Inside APP_DIR is fine when an --exclude leaves the output out.
        for (auto it = out_end; it != out_abs.end(); ++it)
            inside += (inside.empty() ? "" : "/") + satchel::host::utf8(*it);
        if (!satchel::excludes_file(tree_options.excludes, inside, &exclude_used))
            return refuse("the output '" + satchel::bytes_for_display(satchel::host::shown_path(output)) +
                          "' lies inside the application directory, so a second pack would carry the first "
                          "launcher (unless an --exclude leaves it out)");
    }
    if (std::string e = satchel::stage_output(output, &staged); !e.empty()) return refuse(e);
    if (!inside.empty()) {
        // The staging file beside an output inside APP_DIR is no file of the tree.
        std::string level = inside.substr(0, inside.rfind('/') + 1);
        tree_options.leave_out.insert(level + satchel::host::utf8(satchel::host::fs_path(staged.staged_path()).filename()));
    }
    if (std::string e = satchel::check_launcher(config, console); !e.empty()) return refuse(e);
    satchel::TreeResult tree = satchel::collect_tree(app_dir, entry, tree_options);
    if (!tree.problems.empty()) return refuse_tree(tree.problems);
    for (std::size_t i = 0; i < excludes.size(); ++i)
        if (!exclude_used[i] && !tree.exclude_used[i])
            warn("--exclude '" + satchel::bytes_for_display(excludes[i]) + "' matched nothing below APP_DIR");
    if (config.target == "windows-x64") {
        unsigned subsystem = satchel::pe_subsystem(tree.files.front().path);
        // A launcher of the user's own is the program its entry is, unless
        // --console or --gui says otherwise.
        if (!use_shipped && !console && !gui && subsystem == satchel::PE_SUBSYSTEM_CONSOLE) {
            console = true;
            if (std::string e = satchel::check_launcher(config, console); !e.empty()) return refuse(e);
        }
        std::string entry_shown =
            "entry '" + satchel::bytes_for_display(satchel::host::shown_path(tree.files.front().shown)) + "'";
        if (subsystem == satchel::PE_SUBSYSTEM_CONSOLE && !console)
            warn(entry_shown + " is a console program and " +
                 (gui ? "--gui makes a GUI launcher" : "the launcher a GUI one") +
                 ": started from a console, it gets a console window of its own and the shell does not wait for "
                 "it (" + (gui ? "without --gui" : "--console makes") + " a console launcher)");
        if (subsystem == satchel::PE_SUBSYSTEM_GUI && console)
            warn(entry_shown + " is a GUI program and --console makes a console launcher: started from "
                               "Explorer, it opens a console window beside the program");
    }
    const std::vector<satchel::SourceFile>& files = tree.files;
    warn_fixed_arguments(config, files);
    if (std::string e = reserved_name_in(config, !use_shipped, files); !e.empty()) return refuse(e);
    // The payload is staged in a scratch file beside the output that no name
    // leads to, gone with it whatever happens.
    satchel::host::File data;
    if (std::string e = satchel::stage_scratch(staged, &data); !e.empty()) return refuse(e);
    std::uint64_t frame_size = 0;
    if (std::string e = satchel::write_attached_data(files, compress, data, &frame_size); !e.empty())
        return refuse(e);
    if (satchel::interrupted()) return refuse("interrupted");
    settle_error_window();
    if (std::string e = satchel::write_launcher(config, data, "the attached data", staged, console); !e.empty())
        return refuse(e);
    print_warnings();
    if (!compress.quiet) {
        std::uint64_t bytes = 0;
        for (const satchel::SourceFile& f : files) bytes += f.size;
        std::string left_out =
            tree.excluded ? ", " + std::to_string(tree.excluded) + " left out by --exclude" : std::string();
        // Which configuration was used: the product, its version and company,
        // and the spec with those values put in.
        std::string identity = "'" + config.product + "' " + config.version +
                               (config.company.empty() ? "" : " by '" + config.company + "'");
        std::string kind = config.target + (config.target == "windows-x64" ? (console ? " console" : " GUI") : "");
        std::fprintf(stderr, "satchel: %s: %zu file%s, %s, compressed to %s%s; a %s launcher of %s that unpacks to %s\n",
                     satchel::bytes_for_display(satchel::host::shown_path(output)).c_str(), files.size(), files.size() == 1 ? "" : "s",
                     satchel::format_bytes(double(bytes)).c_str(), satchel::format_bytes(double(frame_size)).c_str(),
                     left_out.c_str(), kind.c_str(), satchel::bytes_for_display(identity).c_str(),
                     satchel::bytes_for_display(satchel::shown_target_directory(config)).c_str());
        // What every later start costs, where it is worth knowing.
        if (config.reuse == "crc" && bytes > WARM_START_HINT_BYTES)
            std::fprintf(stderr,
                         "satchel: hint: every start decodes and checks all %s; --reuse stamp lets a start whose "
                         "files are as the last one left them skip that (see \"Start stamps\" in the guide)\n",
                         satchel::format_bytes(double(bytes)).c_str());
    }
    return 0;
}

}  // namespace

Command add_pack(CLI::App& app) {
    auto pack = std::make_shared<Pack>(app);
    return {pack->pack, [pack] { return pack->run(); }};
}

}  // namespace satchel::commands
