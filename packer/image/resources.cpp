#include "packer/image/resources.h"

#include "packer/host/host.h"
#include "packer/image/bytes.h"
#include "packer/image/icon.h"
#include "packer/utf.h"

#include <tuple>
#include <vector>

namespace satchel {

namespace {

using bytes::put16;
using bytes::put32;

// The closing zero unit is part of the result, so "" gives 2 bytes; text that cannot be converted
// gives the same.
std::string utf16_bytes(const std::string& utf8) {
    std::string out;
    for (char16_t c : utf8_to_utf16(utf8).value_or(u"")) put16(out, c);
    put16(out, 0);
    return out;
}

// One node of a version resource: its length, the length of its value (in
// units for text, bytes otherwise), the kind of value, the key, the value
// and the children, each of the last three starting on a 4-byte boundary.
std::string version_node(const std::string& key, const std::string& value, bool text,
                         const std::vector<std::string>& children = {}) {
    std::string n;
    // Holds the place of the length, known only once the children are in. For "Translation": 6
    // bytes of header and 24 of key make 30, padded to 32, and 4 of value give 36.
    put16(n, 0);
    put16(n, text ? value.size() / 2 : value.size());
    put16(n, text ? 1 : 0);
    n += utf16_bytes(key);
    bytes::pad_to(n, 4);
    n += value;
    for (const std::string& child : children) {
        // Padding goes before a child, not after it, so the node's length ends with its last
        // child. Alignment counted from this node's start holds in the whole resource because each
        // node is itself placed on a 4-byte boundary.
        bytes::pad_to(n, 4);
        n += child;
    }
    bytes::set16(n, 0, n.size());
    return n;
}

std::string version_resource(const LauncherConfig& config) {
    auto packed = [](const std::string& v, bool high) {
        auto parts = parse_version(v).value_or(std::array<std::uint16_t, 4>{});
        return high ? std::uint32_t(parts[0]) << 16 | parts[1] : std::uint32_t(parts[2]) << 16 | parts[3];
    };
    std::string fixed;
    for (std::uint32_t v : {0xFEEF04BDu, 0x00010000u, packed(config.file_version, true),
                            packed(config.file_version, false), packed(config.product_version, true),
                            packed(config.product_version, false), 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u})
        put32(fixed, v);
    // The shipped build's five strings come first, in their order; a user's
    // launcher also names its file and its product's internal name, and a
    // copyright when one is given.  Without a company or a copyright the
    // resource says none.
    const bool users = !config.original_filename.empty();
    std::vector<std::string> strings;
    for (const auto& [key, value, kept] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"CompanyName", config.company, !config.company.empty()},
             {"ProductName", config.product, true},
             {"FileDescription", config.description, true},
             {"FileVersion", config.file_version, true},
             {"ProductVersion", config.product_version, true},
             {"InternalName", config.product, users},
             {"LegalCopyright", config.copyright, !config.copyright.empty()},
             {"OriginalFilename", config.original_filename, users}})
        if (kept) strings.push_back(version_node(key, utf16_bytes(value), true));
    std::string translation;
    put16(translation, 0x409);
    put16(translation, 1200);
    return version_node("VS_VERSION_INFO", fixed, false,
                        {version_node("StringFileInfo", "", true, {version_node("040904B0", "", true, strings)}),
                         version_node("VarFileInfo", "", true, {version_node("Translation", translation, false)})});
}

// A version resource's nodes give their lengths in 16 bits: its texts
// together must fit in 65535 bytes.  The message names the longest.
std::string version_too_long(const LauncherConfig& config, std::size_t size) {
    const std::pair<const char*, const std::string*> texts[] = {
        {"--company", &config.company},          {"--product", &config.product},
        {"--description", &config.description},  {"--copyright", &config.copyright},
        {"--output", &config.original_filename}, {"--file-version", &config.file_version},
        {"--product-version", &config.product_version}};
    const char* longest = texts[0].first;
    std::size_t units = 0;
    for (const auto& [option, text] : texts)
        if (std::size_t n = utf8_to_utf16(*text).value_or(u"").size(); n > units) longest = option, units = n;
    return std::string(longest) + ": a text of " + std::to_string(units) +
           " UTF-16 units, too long for the version resource, whose texts (company, product, description, "
           "copyright, versions and the output's name) take " +
           std::to_string(size) + " bytes there; at most 65535 fit";
}

struct Resource {
    std::uint32_t type, id;
    std::string data;
};

// The resource directory: types, then ids, then one language each, then the
// data entries, then the data, each on an 8-byte boundary.  resources are in
// ascending order of type, then id.
std::string resource_section(const std::vector<Resource>& resources, std::uint32_t rva) {
    // The high bit marks an offset that leads to another directory; without it, the offset leads
    // to a data entry.
    constexpr std::uint32_t SUBDIRECTORY = 0x80000000u, LANGUAGE = 0x409;
    std::vector<std::uint32_t> types;
    // Only neighbours are compared, so resources out of order would list a type twice.
    for (const Resource& r : resources)
        if (types.empty() || types.back() != r.type) types.push_back(r.type);
    auto directory = [](std::string& out, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        for (std::uint32_t v : {0u, 0u, 0u}) put32(out, v);  // characteristics, time, version
        put16(out, 0);                                     // named entries
        put16(out, entries.size());
        for (const auto& [id, offset] : entries) {
            put32(out, id);
            put32(out, offset);
        }
    };
    // A directory is 16 bytes plus 8 per entry. With one icon image there are four types of one
    // resource each: the root takes 48 bytes, the type directories 96, so languages start at 144,
    // data entries at 240 and data at 304.
    const std::uint32_t root_size = 16 + 8 * std::uint32_t(types.size());
    std::uint32_t type_dirs_size = 0;
    for (std::uint32_t t : types) {
        std::uint32_t count = 0;
        for (const Resource& r : resources) count += r.type == t;
        type_dirs_size += 16 + 8 * count;
    }
    const std::uint32_t languages_at = root_size + type_dirs_size;
    const std::uint32_t entries_at = languages_at + 24 * std::uint32_t(resources.size());
    std::uint32_t data_at = entries_at + 16 * std::uint32_t(resources.size());

    std::string out;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> root;
    std::uint32_t type_at = root_size;
    for (std::uint32_t t : types) {
        root.push_back({t, SUBDIRECTORY | type_at});
        std::uint32_t count = 0;
        for (const Resource& r : resources) count += r.type == t;
        type_at += 16 + 8 * count;
    }
    directory(out, root);
    for (std::uint32_t t : types) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
        // i counts over the whole list, not within the type: resource i owns language directory i
        // and data entry i.
        for (std::size_t i = 0; i < resources.size(); ++i)
            if (resources[i].type == t) ids.push_back({resources[i].id, SUBDIRECTORY | (languages_at + 24 * std::uint32_t(i))});
        directory(out, ids);
    }
    for (std::size_t i = 0; i < resources.size(); ++i)
        directory(out, {{LANGUAGE, entries_at + 16 * std::uint32_t(i)}});
    // From here data_at foretells where the last loop puts each resource, so both must round
    // alike: 30 bytes at 304 put the next resource at 336.
    data_at = std::uint32_t(bytes::align_up(data_at, 8));
    for (const Resource& r : resources) {
        put32(out, rva + data_at);
        // The size leaves out the padding that follows the data.
        put32(out, r.data.size());
        put32(out, 0);  // code page
        put32(out, 0);
        data_at = std::uint32_t(bytes::align_up(data_at + r.data.size(), 8));
    }
    for (const Resource& r : resources) {
        bytes::pad_to(out, 8);
        out += r.data;
    }
    return out;
}

}  // namespace

const char* manifest_text() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
           "  <trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
           "    <security><requestedPrivileges>\n"
           "      <requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>\n"
           "    </requestedPrivileges></security>\n"
           "  </trustInfo>\n"
           "  <dependency><dependentAssembly>\n"
           "    <assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"\n"
           "        processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>\n"
           "  </dependentAssembly></dependency>\n"
           "  <compatibility xmlns=\"urn:schemas-microsoft-com:compatibility.v1\">\n"
           "    <application>\n"
           "      <!-- Windows Vista, 7, 8, 8.1, 10 and 11 -->\n"
           "      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/>\n"
           "      <supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>\n"
           "      <supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>\n"
           "      <supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>\n"
           "      <supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>\n"
           "    </application>\n"
           "  </compatibility>\n"
           "  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\">\n"
           "    <windowsSettings>\n"
           "      <longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>\n"
           "    </windowsSettings>\n"
           "  </application>\n"
           "</assembly>\n";
}

std::string build_windows_resources(const LauncherConfig& config, std::uint32_t rva, std::string* section) {
    std::string icon;
    if (config.icon.empty()) {
        icon = default_icon();
    } else {
        host::Mapping m;
        if (std::string e = host::map_read_only(config.icon, &m); !e.empty())
            return "--icon '" + config.icon + "': cannot read it: " + e;
        icon.assign(reinterpret_cast<const char*>(m.data), m.size);
        host::unmap(m);
        if (std::string e = check_icon(icon); !e.empty()) return "--icon '" + config.icon + "': " + e;
    }
    // An .ico file's directory entry is 16 bytes and ends in the image's file
    // offset; the group's entry is 14 bytes and ends in the image's id.
    std::vector<Resource> resources;
    const std::uint16_t count = bytes::get16(icon, 4);
    std::string group;
    put16(group, 0);
    put16(group, 1);
    put16(group, count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint64_t entry = 6 + 16 * std::uint64_t(i);
        group += icon.substr(entry, 12);
        put16(group, i + 1u);
        resources.push_back({3, i + 1u, icon.substr(bytes::get32(icon, entry + 12), bytes::get32(icon, entry + 8))});
    }
    resources.push_back({14, 1, group});
    std::string version = version_resource(config);
    if (version.size() > 0xFFFF) return version_too_long(config, version.size());
    resources.push_back({16, 1, version});
    resources.push_back({24, 1, manifest_text()});
    *section = resource_section(resources, rva);
    return "";
}

}  // namespace satchel
