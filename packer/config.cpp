#include "packer/config.h"

#include "buildcfg/shipped.h"
#include "dirspec/scan.h"
#include "packer/utf.h"
#include "platform/c_locale.h"

#include <algorithm>
#include <cctype>

namespace satchel {

namespace {

// The units a fixed text may hold: a variable's whole value buffer, less its
// terminator (the command line cannot hold more either).
constexpr std::size_t FIXED_TEXT_UNITS = 32767;
constexpr std::size_t FIXED_LIST_MAX = 65535;  // the list's count is one UTF-16 unit

// The cast matters: toupper is undefined for negative values, which the bytes of non-ASCII UTF-8
// text are where char is signed.
std::string upper_ascii(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Matches {APP} in any letter case. i must not exceed text.size(), or the unsigned subtraction
// wraps round and the length test passes.
bool is_app_token_at(const std::string& text, std::size_t i) {
    return text.size() - i >= 5 && text[i] == '{' && upper_ascii(text.substr(i + 1, 3)) == "APP" && text[i + 4] == '}';
}

// "" when every brace of text is part of {APP}, {{ or }}.
std::string check_braces(const std::string& text) {
    // Each branch skips all but the last byte of what it matched, and the loop's own step takes
    // that one. "{{APP}}" passes as two doubled braces around plain text; in "{APP}}" the token is
    // matched first and the last '}' is reported as a stray one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_app_token_at(text, i)) {
            i += 4;
        } else if ((text[i] == '{' || text[i] == '}') && i + 1 < text.size() && text[i + 1] == text[i]) {
            ++i;
        } else if (text[i] == '{' || text[i] == '}') {
            return std::string("a '") + text[i] + "' that is not part of {APP}; write '" + text[i] + text[i] +
                   "' for the character itself";
        }
    }
    return "";
}

// Conversion comes first because the zero search and the length limit both work on UTF-16 units,
// not bytes.
std::string check_fixed_text(const char* option, const std::string& text) {
    std::string where = std::string(option) + " '" + bytes_for_display(text) + "'";
    std::optional<std::u16string> wide = utf8_to_utf16(text);
    if (!wide) return where + ": not valid UTF-8";
    if (wide->find(u'\0') != std::u16string::npos) return where + ": holds a zero character";
    // A character outside the basic plane counts as two units here. Unlike the other messages,
    // this one leaves out the text, which would be tens of thousands of characters long.
    if (wide->size() > FIXED_TEXT_UNITS)
        return std::string(option) + ": a value of " + std::to_string(wide->size()) +
               " UTF-16 units; at most " + std::to_string(FIXED_TEXT_UNITS) + " fit";
    if (std::string e = check_braces(text); !e.empty()) return where + ": " + e;
    return "";
}

}  // namespace

std::string check_fixed(const LauncherConfig& c) {
    if (c.fixed_args.size() > FIXED_LIST_MAX) return "--arg: given more than 65535 times";
    if (c.fixed_env.size() > FIXED_LIST_MAX) return "--env: given more than 65535 times";
    for (const std::string& a : c.fixed_args)
        if (std::string e = check_fixed_text("--arg", a); !e.empty()) return e;
    // Every target but linux-x64 is treated as Windows, where variable names are compared in upper
    // case: "Path=a" and "PATH=b" clash there, while for linux-x64 both are accepted.
    const bool windows = c.target != "linux-x64";
    std::vector<std::string> names;
    for (const std::string& v : c.fixed_env) {
        std::string where = "--env '" + bytes_for_display(v) + "'";
        // The first '=' parts name from value, so a value may hold more of them: "A=b=c" sets A to
        // "b=c".
        std::size_t eq = v.find('=');
        if (eq == std::string::npos) return where + ": a variable is written NAME=VALUE";
        if (eq == 0) return where + ": the name before '=' is empty";
        if (std::string e = check_fixed_text("--env", v); !e.empty()) return e;
        std::string name = v.substr(0, eq), key = windows ? upper_ascii(name) : name;
        // rfind from position 0 can match only at the start, so a name that merely contains the
        // prefix further on is allowed.
        if (key.rfind("ZORBEL_ONEFILE_", 0) == 0 || key == "ZORBEL_ORIGINAL_ARGV0")
            return where + ": the launcher sets " + bytes_for_display(name) +
                   " itself (ZORBEL_ONEFILE_* and ZORBEL_ORIGINAL_ARGV0" +
                   (windows ? ", in any letter case" : "") + ")";
        // Needed besides check_fixed_text, which lets {APP} and doubled braces through anywhere in
        // the text, the name included.
        if (name.find('{') != std::string::npos || name.find('}') != std::string::npos)
            return where + ": a variable's name holds no '{' or '}'";
        // The folded key is what gets compared and stored, while the message shows the name as it
        // was typed.
        if (std::find(names.begin(), names.end(), key) != names.end())
            return where + ": " + bytes_for_display(name) + " is given twice" +
                   (windows ? " (Windows does not tell names apart by letter case)" : "");
        names.push_back(key);
    }
    return "";
}

// Gives the name an argument refers to below {APP}, spelled with backslashes, or u"" if it is not
// of that form. Seven bytes are the least: five for the token, a separator and one for the name.
// "{APP}/data/a{{1}}.txt" becomes "data\a{1}.txt".
std::u16string fixed_argument_record(const std::string& argument) {
    if (!is_app_token_at(argument, 0) || argument.size() < 7 || (argument[5] != '\\' && argument[5] != '/'))
        return u"";
    std::string rest;
    for (std::size_t i = 6; i < argument.size(); ++i) {
        if (is_app_token_at(argument, i)) return u"";  // a second {APP}: not one name
        char ch = argument[i];
        // A doubled brace stands for one, so its second half is skipped. A lone brace is copied as
        // it is; refusing it is the task of check_fixed.
        if ((ch == '{' || ch == '}') && i + 1 < argument.size() && argument[i + 1] == ch) ++i;
        rest += ch == '/' ? '\\' : ch;
    }
    // Text that is not valid UTF-8 also ends up as u"", the same answer as for an argument that
    // names nothing below {APP}.
    return utf8_to_utf16(rest).value_or(u"");
}

namespace {

// A piece of a directory spec as the launcher takes it apart (dirspec/scan.h),
// in the spec's order; the texts of all the pieces make the spec again.
struct SpecPart {
    enum Kind {
        LITERAL,      // literal characters, no '}' among them
        STRAY_CLOSE,  // a '}' that closes no token: a literal as well
        TOKEN,        // a known token, as written ("{home}")
        REOPENED,     // "{a" before another '{': dropped
        UNCLOSED,     // a name still open at the end: dropped
        UNKNOWN,      // a closed name that is no token: the expansion stops there
        TOO_LONG,     // a name too long for any token: the expansion stops there
    } kind;
    std::string text;  // UTF-8; for UNKNOWN and TOO_LONG the rest of the spec from its '{'
    std::string name;  // TOKEN, UNKNOWN: the name between the braces
    const SpecTokenEntry* token = nullptr;
};

// Nothing for text that is not UTF-8.  The names are compared as the
// launcher's C runtime compares them, folding A to Z only.
std::optional<std::vector<SpecPart>> spec_parts(const std::string& spec) {
    std::optional<std::u16string> wide = utf8_to_utf16(spec);
    if (!wide) return std::nullopt;
    const std::u16string& s = *wide;
    // Pieces are cut at braces only, so each is whole UTF-16 text.
    struct Piece {
        SpecPart::Kind kind;
        std::size_t from, to, name_from, name_to;
        const SpecTokenEntry* token;
    };
    std::vector<Piece> pieces;
    auto add = [&](SpecPart::Kind kind, std::size_t from, std::size_t to, std::size_t name_to = 0,
                   const SpecTokenEntry* token = nullptr) {
        if (kind == SpecPart::LITERAL && !pieces.empty() && pieces.back().kind == SpecPart::LITERAL &&
            pieces.back().to == from)
            pieces.back().to = to;
        else
            pieces.push_back({kind, from, to, from + 1, name_to, token});
    };
    SpecScan scan;
    start_spec_scan(scan);
    std::size_t open = 0;  // the '{' of the open name
    bool stopped = false;
    for (std::size_t i = 0; i < s.size() && !stopped; ++i) {
        switch (scan_spec_unit(scan, s[i])) {
            case SpecStep::LITERAL: add(s[i] == u'}' ? SpecPart::STRAY_CLOSE : SpecPart::LITERAL, i, i + 1); break;
            case SpecStep::OPEN: open = i; break;
            case SpecStep::OPEN_AGAIN:
                add(SpecPart::REOPENED, open, i);
                open = i;
                break;
            case SpecStep::NAME: break;
            case SpecStep::CLOSE:
                if (const SpecTokenEntry* t = find_spec_token(scan.name, c_locale::wcsicmp)) {
                    add(SpecPart::TOKEN, open, i + 1, i, t);
                } else {
                    add(SpecPart::UNKNOWN, open, s.size(), i);
                    stopped = true;
                }
                break;
            case SpecStep::TOO_LONG:
                add(SpecPart::TOO_LONG, open, s.size());
                stopped = true;
                break;
        }
    }
    if (!stopped && scan.in_token) add(SpecPart::UNCLOSED, open, s.size());
    std::vector<SpecPart> parts;
    for (const Piece& p : pieces) {
        SpecPart part{p.kind, *utf16_to_utf8(s.substr(p.from, p.to - p.from)), "", p.token};
        if (p.kind == SpecPart::TOKEN || p.kind == SpecPart::UNKNOWN)
            part.name = *utf16_to_utf8(s.substr(p.name_from, p.name_to - p.name_from));
        parts.push_back(part);
    }
    return parts;
}

// The spec as the launcher reads it: without the names it drops.
std::string without_dropped(const std::vector<SpecPart>& parts) {
    std::string out;
    for (const SpecPart& p : parts)
        if (p.kind != SpecPart::REOPENED && p.kind != SpecPart::UNCLOSED) out += p.text;
    return out;
}

std::string known_tokens() {
    std::string known;
    for (const SpecTokenEntry& t : SPEC_TOKENS)
        known += std::string(known.empty() ? "" : " ") + "{" + *utf16_to_utf8(t.name) + "}";
    return known;
}

}  // namespace

SpecCheck check_spec(const std::string& spec) {
    const std::string where = "--spec '" + bytes_for_display(spec) + "'";
    const std::string stops = "the launcher will stop at its start";
    if (spec.empty()) return {where + ": the directory spec is empty", stops};
    std::optional<std::vector<SpecPart>> parts = spec_parts(spec);
    if (!parts) return {where + ": not valid UTF-8", stops};
    // What stops the launcher comes first: it is the outcome, whatever the
    // spec holds before it.
    for (const SpecPart& p : *parts) {
        if (p.kind == SpecPart::UNKNOWN)
            return {where + ": the launcher knows no token {" + bytes_for_display(p.name) + "} (it knows " +
                        known_tokens() + ")",
                    stops};
        if (p.kind == SpecPart::TOO_LONG)
            return {where + ": a token name longer than " + std::to_string(TOKEN_NAME_CHARS - 1) +
                        " UTF-16 units, which no token has",
                    stops};
    }
    const std::string outcome = "the launcher reads it as '" + bytes_for_display(without_dropped(*parts)) + "'";
    for (const SpecPart& p : *parts) {
        if (p.kind == SpecPart::REOPENED)
            return {where + ": a '{' inside a token (the launcher drops \"" + bytes_for_display(p.text) + "\")",
                    outcome};
        if (p.kind == SpecPart::UNCLOSED)
            return {where + ": a token without its closing '}' (the launcher drops \"" + bytes_for_display(p.text) +
                        "\")",
                    outcome};
        if (p.kind == SpecPart::STRAY_CLOSE)
            return {where + ": a '}' that closes no token (the launcher keeps it as a character)", outcome};
    }
    return {};
}

// The product name serves as the description too. Fields not assigned here, the target among them,
// keep the defaults of LauncherConfig.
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

bool is_known_target(const std::string& target) { return target == "windows-x64" || target == "linux-x64"; }

// Reads two to four numbers and leaves missing ones at 0: "1.2" gives 1, 2, 0, 0 and "0.28.2-beta"
// gives 0, 28, 2, 0. The trailing part is checked but not returned.
std::optional<std::array<std::uint16_t, 4>> parse_version(const std::string& text) {
    std::array<std::uint16_t, 4> parts{};
    std::size_t i = 0;
    int count = 0;
    for (; count < 4; ++count) {
        if (count > 0) {
            // A dot counts as a separator only with a digit behind it. Otherwise the numbers end
            // here with i still on the dot, and the test of the trailing part refuses it, as in
            // "1.2.beta".
            if (i + 1 >= text.size() || text[i] != '.' || !std::isdigit(static_cast<unsigned char>(text[i + 1])))
                break;
            ++i;
        }
        std::size_t start = i;
        std::uint32_t value = 0;
        // At most six digits are taken, so value stays below 1000000 and cannot overflow before it
        // is compared with 65535. A seventh digit is refused below, even if the leading ones are
        // zeros.
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 6)
            value = value * 10 + std::uint32_t(text[i++] - '0');
        if (i == start || value > 65535 || (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))))
            return std::nullopt;
        parts[std::size_t(count)] = std::uint16_t(value);
    }
    if (count < 2) return std::nullopt;
    if (i == text.size()) return parts;
    // A pre-release or build part: "-beta", "+build.5", "~rc1", "rc1".
    char first = text[i];
    // A fifth number fails here: in "1.2.3.4.5" the rest begins with '.', which may not open a
    // trailing part.
    if (first != '-' && first != '+' && first != '~' && !std::isalpha(static_cast<unsigned char>(first)))
        return std::nullopt;
    if (text.find_first_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i) == std::string::npos)
        return std::nullopt;  // "1.2-" names no pre-release
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != '~' && c != '_')
            return std::nullopt;
    }
    return parts;
}

std::string complete_version(const std::string& given) {
    // A tag's form: "v1.2.3" and "V1.2.3" are 1.2.3.
    const bool tag = given.size() > 1 && (given[0] == 'v' || given[0] == 'V') &&
                     std::isdigit(static_cast<unsigned char>(given[1])) && parse_version(given.substr(1));
    const std::string text = tag ? given.substr(1) : given;
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return text;
    std::size_t dots = std::size_t(std::count(text.begin(), text.end(), '.'));
    if (dots < 1 || dots > 2) return text;
    std::string full = text;
    for (std::size_t i = dots; i < 3; ++i) full += ".0";
    return parse_version(full) ? full : text;
}

std::string product_from_file_name(const std::string& file_name) {
    if (file_name.size() <= 4 || !ends_with_exe(file_name)) return file_name;
    return file_name.substr(0, file_name.size() - 4);
}

LauncherConfig user_config(const std::string& output_file_name) {
    LauncherConfig c;
    c.spec = DEFAULT_SPEC;
    c.product = product_from_file_name(output_file_name);
    c.description = c.product;
    c.original_filename = output_file_name;
    c.version = DEFAULT_VERSION;
    c.file_version = DEFAULT_VERSION;
    c.product_version = DEFAULT_VERSION;
    c.decode_ahead = true;
    c.prune = true;
    c.keep_versions = DEFAULT_KEEP_VERSIONS;
    return c;
}

std::vector<std::u16string> reserved_file_names(const LauncherConfig& config, bool user_build) {
    std::vector<std::u16string> names;
    if (user_build || config.reuse == "stamp") names.push_back(STAMP_FILE_NAME);
    if (user_build || config.prune || config.keep_versions != 0)
        names.insert(names.end(), {RECORD_FILE_NAME, RECORD_NEW_FILE_NAME, LOCK_FILE_NAME});
    return names;
}

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string expand_config_tokens(const std::string& spec, const LauncherConfig& config) {
    std::optional<std::vector<SpecPart>> parts = spec_parts(spec);
    if (!parts) return spec;
    std::string out;
    for (const SpecPart& p : *parts) {
        if (p.kind == SpecPart::REOPENED || p.kind == SpecPart::UNCLOSED) continue;  // the launcher drops them
        if (p.kind != SpecPart::TOKEN) {
            out += p.text;
            continue;
        }
        switch (p.token->token) {
            case SpecToken::COMPANY: out += config.company; break;
            case SpecToken::PRODUCT: out += config.product; break;
            case SpecToken::VERSION: out += config.version; break;
            case SpecToken::FILE_VERSION: out += config.file_version; break;
            case SpecToken::PRODUCT_VERSION: out += config.product_version; break;
            default: out += p.text;
        }
    }
    return out;
}

std::string shown_target_directory(const LauncherConfig& config) {
    std::string shown = expand_config_tokens(config.spec, config);
    if (config.target == "linux-x64") std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

bool ends_with_exe(const std::string& name) {
    return name.size() >= 4 && upper(name.substr(name.size() - 4)) == ".EXE";
}

std::vector<std::string> spec_warnings(const LauncherConfig& config, bool version_given) {
    std::vector<std::string> warnings;
    const std::string where = "--spec '" + bytes_for_display(config.spec) + "'";
    std::optional<std::vector<SpecPart>> parts = spec_parts(config.spec);
    if (!parts) return warnings;
    // What follows looks at the spec as the launcher reads it.
    const std::string spec = without_dropped(*parts);

    bool version_token = false;
    std::string literal_version;
    for (const SpecPart& p : *parts) {
        if (p.kind == SpecPart::TOKEN && (p.token->token == SpecToken::VERSION ||
                                          p.token->token == SpecToken::FILE_VERSION ||
                                          p.token->token == SpecToken::PRODUCT_VERSION))
            version_token = true;
        if (p.kind != SpecPart::LITERAL) continue;
        const std::string& text = p.text;
        for (std::size_t i = 0; i < text.size() && literal_version.empty(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i])) ||
                (i > 0 && std::isdigit(static_cast<unsigned char>(text[i - 1]))))
                continue;
            std::size_t j = i;
            while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
            std::string run = text.substr(i, j - i);
            while (!run.empty() && run.back() == '.') run.pop_back();
            if (run.find('.') != std::string::npos) literal_version = run;
        }
    }
    if (version_given && !version_token && !literal_version.empty())
        warnings.push_back(where + " holds the version '" + literal_version +
                           "' as text, not {VERSION}: launchers of every --version unpack into the same directory");

    // Absolute: a token that stands for an absolute directory, a drive
    // letter with its separator, or a leading separator.
    bool absolute = false;
    for (const char* t : {"{CACHE_DIR}", "{HOME}", "{TEMP}", "{PROGRAM_DIR}", "{PROGRAM}", "{PROGRAM_BASE}"})
        if (upper(spec.substr(0, std::string(t).size())) == t) absolute = true;
    if (!spec.empty() && (spec[0] == '\\' || spec[0] == '/')) absolute = true;
    bool drive = spec.size() >= 2 && std::isalpha(static_cast<unsigned char>(spec[0])) && spec[1] == ':';
    if (drive && (config.target == "linux-x64" || (spec.size() >= 3 && (spec[2] == '\\' || spec[2] == '/'))))
        absolute = true;  // for linux-x64 the drive letter has a warning of its own
    if (!absolute)
        warnings.push_back(where + " is relative: the launcher unpacks below whatever directory it is started in "
                                   "(begin it with {CACHE_DIR}, {HOME}, {TEMP} or {PROGRAM_DIR})");

    std::string levels = spec;
    std::replace(levels.begin(), levels.end(), '/', '\\');
    if (("\\" + levels + "\\").find("\\..\\") != std::string::npos)
        warnings.push_back(where + " has a '..' level, which leads out of the directory above it");
    return warnings;
}

// Returns the spec with forward slashes if it begins with a drive letter, "C:\Apps" as "C:/Apps",
// and "" otherwise. The target is not looked at; that is up to the caller.
std::string linux_drive_letter_path(const std::string& spec) {
    if (spec.size() < 2 || !std::isalpha(static_cast<unsigned char>(spec[0])) || spec[1] != ':') return "";
    std::string path = spec;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string validate_config(const LauncherConfig& c) {
    if (!is_known_target(c.target))
        return "--target '" + bytes_for_display(c.target) + "': the target is windows-x64 or linux-x64";
    const struct {
        const char* option;
        const std::string& value;
    } texts[] = {
        {"--spec", c.spec},
        {"--company", c.company},
        {"--product", c.product},
        {"--description", c.description},
        {"--copyright", c.copyright},
        {"--version", c.version},
        {"--file-version", c.file_version},
        {"--product-version", c.product_version},
    };
    // Control and format characters in none: the spec reaches the launcher's
    // own messages unescaped and names the directory it makes, the others the
    // version resource, where a zero-width or direction character would make
    // a name read as another.
    for (const auto& t : texts) {
        std::optional<std::u16string> text = utf8_to_utf16(t.value);
        if (!text) return std::string(t.option) + " '" + bytes_for_display(t.value) + "': not valid UTF-8";
        if (has_control(*text))
            return std::string(t.option) + " '" + bytes_for_display(t.value) + "': control characters are not allowed";
        if (has_format(*text))
            return std::string(t.option) + " '" + bytes_for_display(t.value) + "': format characters are not allowed";
    }
    const struct {
        const char* option;
        const std::string& value;
    } versions[] = {{"--version", c.version}, {"--file-version", c.file_version},
                    {"--product-version", c.product_version}};
    for (const auto& v : versions)
        if (!parse_version(v.value))
            return std::string(v.option) + " '" + bytes_for_display(v.value) +
                   "': a version is two to four numbers A.B[.C[.D]], each from 0 to 65535, then perhaps a part that "
                   "begins with '-', '+', '~' or a letter (for example 1.43.2.0, 1.2 for 1.2.0.0, 0.28.2-beta)";
    if (c.spec.empty()) return "--spec: the directory spec is empty";
    return "";
}

}  // namespace satchel
