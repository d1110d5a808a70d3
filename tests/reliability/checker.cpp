// checker: the child of the fault drills.  It checks the files the launcher
// unpacked beside it against manifest.txt in its own directory, whose lines
// read "CRC32-HEX SIZE NAME" (NAME with '\' between levels), and prints
//   files ok N             every file there with its size and CRC-32, status 0
//   file wrong NAME        the first one that is not, status 3
//   no manifest            status 4
// Its own directory comes from the system (argument 0 is the launcher's).
// Built for both targets: the host compiler, and mingw-w64 for checker.exe.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path own_directory() {
#ifdef _WIN32
    std::wstring buffer(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    buffer.resize(n);
    return fs::path(buffer).parent_path();
#else
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::uint32_t crc32(const std::string& data) {
    static std::uint32_t table[256];
    if (!table[1])
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    std::uint32_t r = 0xFFFFFFFFu;
    for (unsigned char b : data) r = (r >> 8) ^ table[(r ^ b) & 0xFF];
    return r ^ 0xFFFFFFFFu;
}

}  // namespace

int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" on both targets
#endif
    fs::path dir = own_directory();
    std::ifstream manifest(dir / "manifest.txt", std::ios::binary);
    if (!manifest) {
        std::puts("no manifest");
        return 4;
    }
    std::string line;
    int count = 0;
    while (std::getline(manifest, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string crc_text, name;
        std::uint64_t size = 0;
        fields >> crc_text >> size;
        std::getline(fields >> std::ws, name);
        std::string rel = name;
        for (char& c : rel)
            if (c == '\\') c = '/';
        std::ifstream in(dir / fs::u8path(rel), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) data.clear();
        if (data.size() != size || crc32(data) != std::uint32_t(std::stoul(crc_text, nullptr, 16))) {
            std::printf("file wrong %s\n", name.c_str());
            return 3;
        }
        ++count;
    }
    std::printf("files ok %d\n", count);
    return 0;
}
