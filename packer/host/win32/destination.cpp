// The destination of extract on Windows.  There is no openat: every level is
// opened by its whole path with FILE_FLAG_OPEN_REPARSE_POINT and checked to be
// a directory and no reparse point (a symbolic link, a junction), and the
// handle is kept, without FILE_SHARE_DELETE, until the file below it is done,
// so that no level can be renamed away or replaced by a link in between.
// Every file is written new, under an unpredictable name beside its own
// (CREATE_NEW), and moved over that name once it is complete: a file already
// there, a hard link included, is replaced, never opened for writing.
#include "packer/tree/destination.h"

#include "fsutil/crc32.h"
#include "packer/host/host.h"
#include "packer/utf.h"

#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom

#include <algorithm>
#include <cstdio>

#include <vector>

namespace satchel {

namespace {

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// What a handle opened with FILE_FLAG_OPEN_REPARSE_POINT is.
const char* kind_of(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK) return "a device";
    if (!::GetFileInformationByHandle(h, &info)) return "of an unknown kind";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    return "a regular file";
}

constexpr DWORD SHARE_ALL_BUT_DELETE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD NO_FOLLOW = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

}  // namespace

struct Destination::Handles {
    std::string root;                 // the directory, as the user named it (UTF-8)
    std::vector<HANDLE> levels;       // the root, then each directory above the open file
    std::string file_path;            // of the file (UTF-8)
    std::string staged_path;          // what the open file is written under, beside it
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string shown;

    void close_levels(std::size_t keep) {
        while (levels.size() > keep) {
            ::CloseHandle(levels.back());
            levels.pop_back();
        }
    }
};

Destination::Destination() : h_(new Handles) {}

Destination::~Destination() {
    discard_file();
    h_->close_levels(0);
}

std::string Destination::open(const std::string& dir) {
    if (std::string e = host::make_directory(dir); !e.empty()) return "cannot create " + quoted(dir) + ": " + e;
    // The directory itself may be a link: it is taken as the user named it.
    HANDLE root = ::CreateFileW(wide(dir).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL_BUT_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (root == INVALID_HANDLE_VALUE) return "cannot open " + quoted(dir) + ": " + host::last_error_text();
    h_->root = dir;
    h_->levels.push_back(root);
    return "";
}

std::string Destination::start_file(const std::vector<std::string>& levels, std::uint64_t size, std::uint32_t crc,
                                    const std::string& shown, bool* up_to_date) {
    *up_to_date = false;
    discard_file();
    h_->close_levels(1);
    h_->shown = shown;
    std::string path = h_->root, so_far;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        path += "\\" + levels[i];
        so_far += (i ? "/" : "") + levels[i];
        if (std::string e = host::make_directory(path); !e.empty()) {
            host::FileStatus st;
            if (host::file_status(path, false, &st).empty() && st.kind == host::FileKind::link)
                return quoted(so_far) + " below the directory is a symbolic link; extract never follows one";
            if (host::file_status(path, false, &st).empty() && st.kind != host::FileKind::directory)
                return quoted(so_far) + " below the directory is " + host::kind_name(st.kind) + ", not a directory";
            return "cannot create " + quoted(so_far) + " below the directory: " + e;
        }
        HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL_BUT_DELETE, nullptr,
                                 OPEN_EXISTING, NO_FOLLOW, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return "cannot open " + quoted(so_far) + " below the directory: " + host::last_error_text();
        h_->levels.push_back(h);
        const char* kind = kind_of(h);
        if (std::string(kind) == "a symbolic link")
            return quoted(so_far) + " below the directory is a symbolic link; extract never follows one";
        if (std::string(kind) != "a directory")
            return quoted(so_far) + " below the directory is " + kind + ", not a directory";
    }
    path += "\\" + levels.back();
    std::wstring w = wide(path);

    // As the launcher does: a file whose checksum already matches stays untouched.
    HANDLE look = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, NO_FOLLOW, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
        std::string kind = kind_of(look);
        if (kind != "a regular file") {
            ::CloseHandle(look);
            return quoted(shown) + " is " + kind + ", not a regular file; extract does not replace it (remove it first)";
        }
        LARGE_INTEGER have;
        if (crc != 0 && ::GetFileSizeEx(look, &have) && std::uint64_t(have.QuadPart) == size) {
            std::vector<char> buf(1 << 20);
            std::uint32_t c = 0;
            std::uint64_t seen = 0;
            DWORD n = 0;
            bool ok = true;
            while ((ok = ::ReadFile(look, buf.data(), DWORD(buf.size()), &n, nullptr)) && n > 0) {
                c = crc32_update(c, buf.data(), n);
                seen += n;
            }
            if (ok && seen == size && (c == 0 ? 1 : c) == crc) {
                ::CloseHandle(look);
                *up_to_date = true;
                return "";
            }
        }
        ::CloseHandle(look);
    } else if (DWORD e = ::GetLastError(); e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
        return "cannot look at " + quoted(shown) + ": " + host::error_text(e);
    }
    // A new file under a name nobody can guess: CREATE_NEW never opens what
    // is there.
    const std::string& name = levels.back();
    std::size_t cut = std::min<std::size_t>(name.size(), 200);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    std::string base = path.substr(0, path.size() - name.size()) + "." + name.substr(0, cut) + ".";
    for (int attempt = 0; attempt < 16 && h_->file == INVALID_HANDLE_VALUE; ++attempt) {
        unsigned long long bits = 0;
        if (!RtlGenRandom(&bits, sizeof bits)) return "cannot write " + quoted(shown) + ": " + host::last_error_text();
        char suffix[20];
        std::snprintf(suffix, sizeof suffix, "%016llx", bits);
        std::string staged = base + suffix + ".partial";
        HANDLE f = ::CreateFileW(wide(staged).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD e = ::GetLastError();
        if (f == INVALID_HANDLE_VALUE && e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            return "cannot write " + quoted(shown) + ": " + host::error_text(e);
        if (f != INVALID_HANDLE_VALUE) {
            h_->file = f;
            h_->file_path = path;
            h_->staged_path = staged;
        }
    }
    if (h_->file == INVALID_HANDLE_VALUE) return "cannot write " + quoted(shown) + ": no unused name found beside it";
    return "";
}

std::string Destination::write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (h_->file != INVALID_HANDLE_VALUE && size > 0) {
        DWORD want = DWORD(size < 0x40000000 ? size : 0x40000000), written = 0;
        if (!::WriteFile(h_->file, p, want, &written, nullptr) || written == 0)
            return "cannot write " + quoted(h_->shown) + ": " + host::last_error_text();
        p += written;
        size -= written;
    }
    return "";
}

std::string Destination::finish_file() {
    if (h_->file == INVALID_HANDLE_VALUE) return "";
    HANDLE f = h_->file;
    h_->file = INVALID_HANDLE_VALUE;
    // MoveFileExW replaces what is at the name (a regular file or nothing at
    // the look above), never writes through it.
    if (!::CloseHandle(f) || !::MoveFileExW(wide(h_->staged_path).c_str(), wide(h_->file_path).c_str(),
                                            MOVEFILE_REPLACE_EXISTING)) {
        std::string e = "cannot write " + quoted(h_->shown) + ": " + host::last_error_text();
        host::remove_file(h_->staged_path);
        return e;
    }
    return "";
}

void Destination::discard_file() {
    if (h_->file == INVALID_HANDLE_VALUE) return;
    ::CloseHandle(h_->file);
    h_->file = INVALID_HANDLE_VALUE;
    host::remove_file(h_->staged_path);
}

}  // namespace satchel
