/*
 * Turns a launcher's configuration into two files in a directory the caller supplies: a fixed
 * application manifest and a resource script that embeds it along with the version details. The
 * manifest is written first, then the script, with display text passing through rc_string and the
 * numeric versions through version_commas. The script refers to the manifest by bare file name, so
 * the two must stay together. On failure the result is empty and *error names the file, though
 * files already written stay in place.
 */
#include "tools/resources.h"

#include <fstream>
#include <sstream>

namespace satchel {

namespace {

// Text for a resource script string: quotes doubled, backslashes escaped.
std::string rc_string(const std::string& s) {
    std::string out;
    // Working bytewise is fine for UTF-8, whose multi-byte sequences never contain the quote or
    // backslash byte. For example, a"b\c becomes a""b\\c.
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

std::string version_commas(const std::string& v) {
    std::string out = v;
    for (char& c : out)
        if (c == '.') c = ',';
    return out;
}

// asInvoker starts the program with the caller's rights, without an elevation prompt, and
// longPathAware opts in to paths beyond MAX_PATH where the system allows them.
const char* manifest_text =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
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

}  // namespace

std::string write_windows_resources(const LauncherConfig& config, const std::string& dir,
                                    std::string* error) {
    std::string manifest = dir + "/launcher.manifest";
    {
        // The inner scope closes the manifest before the script is started.
        std::ofstream out(manifest);
        out << manifest_text;
        if (!out) {
            *error = "cannot write " + manifest;
            return "";
        }
    }
    std::string rc = dir + "/launcher.rc";
    std::ofstream out(rc);
    // The code page line must precede the strings so that they are read as UTF-8. The block name
    // 040904B0 joins language 0x0409 and code page 0x04B0, which is 1200, and has to agree with
    // the Translation pair below.
    out << "#pragma code_page(65001)\n"
           "1 24 \"launcher.manifest\"\n"
           "1 VERSIONINFO\n"
           "FILEVERSION " << version_commas(config.file_version) << "\n"
           "PRODUCTVERSION " << version_commas(config.product_version) << "\n"
           "FILEOS 0x40004\nFILETYPE 0x1\n"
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
    // A failed open also ends up here, because the stream keeps its error state through the
    // writes.
    if (!out) {
        *error = "cannot write " + rc;
        return "";
    }
    return rc;
}

}  // namespace satchel
