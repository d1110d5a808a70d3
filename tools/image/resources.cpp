/*
 * Turns a launcher configuration into a resource script and the two files that script names, all
 * in a directory the caller provides. The manifest is written first, then the icon, then the
 * script that refers to both by path; the first failure ends the work with an empty result and
 * *error set, and files already written stay in the directory. Configuration text reaches the
 * script through rc_string, and each version appears twice, as numbers through version_commas and
 * as the text the user gave.
 */
#include "tools/image/resources.h"

#include "tools/image/icon.h"

#include <fstream>
#include <sstream>

namespace satchel {

namespace {

// Text for a resource script string: quotes doubled, backslashes escaped.
// The configuration holds no control characters (validate_config).
std::string rc_string(const std::string& s) {
    // For example, C:\a "b" becomes C:\\a ""b"". The paths of the icon and the manifest need this
    // as much as the configuration's text does, since they stand between quotes in the script too.
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "\"\"";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// The numeric version statements take four numbers separated by commas. Parts 1, 2, 3 and 4 give
// 1,2,3,4; a text that parse_version does not accept gives 0,0,0,0, so the script keeps its form.
std::string version_commas(const std::string& v) {
    auto parts = parse_version(v);
    std::ostringstream out;
    for (int i = 0; i < 4; ++i) out << (i ? "," : "") << (parts ? (*parts)[std::size_t(i)] : 0);
    return out.str();
}

bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, and a full disk may show only then. Testing the stream
    // before the close would miss that failure; a failed open is caught by the same test.
    out.close();
    return bool(out);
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

std::string write_windows_resources(const LauncherConfig& config, const std::string& dir, std::string* error) {
    std::string manifest = dir + "/launcher.manifest";
    if (!write_bytes(manifest, manifest_text())) {
        *error = "cannot write " + manifest;
        return "";
    }
    std::string icon_bytes;
    if (config.icon.empty()) {
        // The built-in icon is used as it is; only an icon the user names goes through check_icon.
        icon_bytes = default_icon();
    } else {
        std::ifstream in(config.icon, std::ios::binary);
        if (!in) {
            *error = "--icon '" + config.icon + "': cannot read it";
            return "";
        }
        // The icon is read into memory whole, so that the bytes checked are the very bytes written
        // to launcher.ico, even if the user's file changes in between.
        std::stringstream s;
        s << in.rdbuf();
        icon_bytes = s.str();
        if (std::string e = check_icon(icon_bytes); !e.empty()) {
            *error = "--icon '" + config.icon + "': " + e;
            return "";
        }
    }
    std::string icon = dir + "/launcher.ico";
    if (!write_bytes(icon, icon_bytes)) {
        *error = "cannot write " + icon;
        return "";
    }

    std::string rc = dir + "/launcher.rc";
    std::ofstream out(rc);
    // The code page line has the strings read as UTF-8. The icon and manifest are named by path,
    // so both files must still exist when the script is compiled. The string block's name and the
    // Translation value have to agree, or readers of the version resource may not find the
    // strings: 040904B0 is 0409 followed by 04B0, and 04B0 in hexadecimal is 1200. Change one only
    // together with the other.
    out << "#pragma code_page(65001)\n"
           "1 ICON \"" << rc_string(icon) << "\"\n"
           "1 24 \"" << rc_string(manifest) << "\"\n"
           "1 VERSIONINFO\n"
           "FILEVERSION " << version_commas(config.file_version) << "\n"
           "PRODUCTVERSION " << version_commas(config.product_version) << "\n"
           "FILEFLAGSMASK 0x3F\nFILEFLAGS 0x0\nFILEOS 0x40004\nFILETYPE 0x1\nFILESUBTYPE 0x0\n"
           "BEGIN\n"
           "  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904B0\"\n    BEGIN\n"
           "      VALUE \"CompanyName\", \"" << rc_string(config.company) << "\"\n"
           "      VALUE \"ProductName\", \"" << rc_string(config.product) << "\"\n"
           "      VALUE \"FileDescription\", \"" << rc_string(config.description) << "\"\n"
           "      VALUE \"FileVersion\", \"" << rc_string(config.file_version) << "\"\n"
           "      VALUE \"ProductVersion\", \"" << rc_string(config.product_version) << "\"\n"
           "    END\n  END\n"
           "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\n"
           "END\n";
    out.close();
    if (!out) {
        *error = "cannot write " + rc;
        return "";
    }
    return rc;
}

}  // namespace satchel
