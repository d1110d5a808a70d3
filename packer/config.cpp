#include "packer/config.h"

#include "buildcfg/shipped.h"
#include "packer/utf.h"

#include <algorithm>
#include <cctype>

namespace satchel {

namespace {

// The tokens the launcher expands in a directory spec, matched ignoring case.
constexpr const char* SPEC_TOKENS[] = {"TEMP",    "PROGRAM", "PROGRAM_BASE", "PROGRAM_DIR",  "PID",
                                       "HOME",    "CACHE_DIR", "COMPANY",    "PRODUCT",      "VERSION",
                                       "FILE_VERSION", "PRODUCT_VERSION", "RANDOM", "TIME_US", "TIME"};

}  // namespace

std::string check_spec(const std::string& spec) {
    std::string where = "--spec '" + bytes_for_display(spec) + "'";
    if (spec.empty()) return where + ": the directory spec is empty";
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        if (spec[i] == '{') {
            if (open != std::string::npos)
                return where + ": a '{' inside a token (the launcher would drop \"" +
                       bytes_for_display(spec.substr(open, i - open)) +
                       "\")";
            open = i;
        } else if (spec[i] == '}') {
            if (open == std::string::npos) return where + ": a '}' that closes no token";
            std::string name = spec.substr(open + 1, i - open - 1);
            std::string upper = name;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (std::find_if(std::begin(SPEC_TOKENS), std::end(SPEC_TOKENS),
                             [&](const char* t) { return upper == t; }) == std::end(SPEC_TOKENS)) {
                std::string known;
                for (const char* t : SPEC_TOKENS) known += std::string(known.empty() ? "" : " ") + "{" + t + "}";
                return where + ": the launcher knows no token {" + bytes_for_display(name) + "} (it knows " + known +
                       ")";
            }
            open = std::string::npos;
        }
    }
    if (open != std::string::npos) return where + ": a token without its closing '}'";
    return "";
}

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

std::optional<std::array<std::uint16_t, 4>> parse_version(const std::string& text) {
    std::array<std::uint16_t, 4> parts{};
    std::size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        std::size_t start = i;
        std::uint32_t value = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 6)
            value = value * 10 + std::uint32_t(text[i++] - '0');
        if (i == start || value > 65535 || (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))))
            return std::nullopt;
        parts[std::size_t(k)] = std::uint16_t(value);
    }
    if (i != text.size()) return std::nullopt;
    return parts;
}

std::string complete_version(const std::string& text) {
    std::size_t dots = std::size_t(std::count(text.begin(), text.end(), '.'));
    if (dots < 1 || dots > 2) return text;
    std::string full = text;
    for (std::size_t i = dots; i < 3; ++i) full += ".0";
    return parse_version(full) ? full : text;
}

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
        {"--version", c.version},
        {"--file-version", c.file_version},
        {"--product-version", c.product_version},
    };
    // Control characters in none: the spec reaches the launcher's own
    // messages unescaped, the others the version resource.
    for (const auto& t : texts) {
        std::optional<std::u16string> text = utf8_to_utf16(t.value);
        if (!text) return std::string(t.option) + " '" + bytes_for_display(t.value) + "': not valid UTF-8";
        if (has_control(*text))
            return std::string(t.option) + " '" + bytes_for_display(t.value) + "': control characters are not allowed";
    }
    const struct {
        const char* option;
        const std::string& value;
    } versions[] = {{"--version", c.version}, {"--file-version", c.file_version},
                    {"--product-version", c.product_version}};
    for (const auto& v : versions)
        if (!parse_version(v.value))
            return std::string(v.option) + " '" + bytes_for_display(v.value) +
                   "': a version is two to four numbers A.B[.C[.D]], each from 0 to 65535 (for example "
                   "1.43.2.0; 1.43.2 is taken as 1.43.2.0)";
    if (c.spec.empty()) return "--spec: the directory spec is empty";
    return "";
}

}  // namespace satchel
