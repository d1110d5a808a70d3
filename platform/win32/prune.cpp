// platform/win32: what a launcher of the user's own calls to keep a record of
// its unpack, to lock its target directory, and to remove what an earlier
// unpack left, over the Windows API.  Only Win32 calls and the conversions
// between char16 and WCHAR may live here.
//
// The lock.  Byte 0 of the lock file is the directory's lock: shared by
// every launcher that uses the directory, exclusive for one that prunes or
// removes it.  Windows cannot turn a shared lock into an exclusive one in
// place: the shared one must be let go first, and in that moment a launcher
// that removes the directory could take it.  So byte 1 is a gate: a launcher
// holds it while it changes its lock, and one that is to remove a directory
// takes it first, without waiting, and leaves the directory when it cannot.
#include "platform/platform.h"
#include "platform/win32/win32_internal.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

inline const wchar_t* w(const char16* s) { return reinterpret_cast<const wchar_t*>(s); }

std::size_t length_of(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// base '\' below (or base alone when below is empty), then `tail`; a heap
// block of the caller's, or null.
char16* joined(const char16* base, const char16* below, const char16* tail = u"") {
    std::size_t a = length_of(base), b = length_of(below), c = length_of(tail);
    auto* out = static_cast<char16*>(std::malloc((a + 1 + b + c + 1) * sizeof(char16)));
    if (!out) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::size_t n = 0;
    std::memcpy(out, base, a * sizeof(char16));
    n += a;
    if (b) {
        out[n++] = u'\\';
        std::memcpy(out + n, below, b * sizeof(char16));
        n += b;
    }
    std::memcpy(out + n, tail, c * sizeof(char16));
    out[n + c] = 0;
    return out;
}

bool denied() {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// A reparse point that stands for another name (links.h); one whose tag
// Wine leaves 0 (its host's links) counts as one too: nothing is removed
// through it.
bool is_link_tag(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (links::is_name_surrogate(tag) || tag == 0);
}

// The lock state of the handles open_lock_file gave: the launcher's own
// directory's, and the one it removes (one at a time).
struct Held {
    HANDLE handle;
    int state;  // 0 none, 1 shared, 2 exclusive
};
Held held[2];
int unknown_state;

int& state_of(HANDLE h) {
    for (Held& slot : held)
        if (slot.handle == h) return slot.state;
    unknown_state = 0;
    return unknown_state;
}

constexpr DWORD USE = 0, GATE = 1;  // the bytes locked
bool lock_byte(HANDLE h, DWORD offset, DWORD flags) {
    OVERLAPPED at;
    ZeroMemory(&at, sizeof at);
    at.Offset = offset;
    return ::LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}
void unlock_byte(HANDLE h, DWORD offset) {
    OVERLAPPED at;
    ZeroMemory(&at, sizeof at);
    at.Offset = offset;
    ::UnlockFileEx(h, 0, 1, 0, &at);
}

}  // namespace

namespace platform {

bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
    DWORD got = 0;
    BOOL ok = ::ReadFile(file, buffer, size, &got, nullptr);
    *read = got;
    return ok != 0;
}

bool MoveFileExW(const char16* from, const char16* to) {
    if (win32_link_on_the_way(from, links::parent_length(from, length_of(from))) ||
        win32_link_on_the_way(to, links::parent_length(to, length_of(to))))
        return denied();
    return ::MoveFileExW(w(from), w(to), MOVEFILE_REPLACE_EXISTING) != 0;
}

Handle open_lock_file(const char16* path, bool for_removal) {
    if (win32_link_on_the_way(path, links::parent_length(path, length_of(path))) ||
        win32_look_up(path) == links::Entry::link) {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES inherited;
    inherited.nLength = sizeof inherited;
    inherited.lpSecurityDescriptor = nullptr;
    inherited.bInheritHandle = TRUE;
    const DWORD access = GENERIC_READ | GENERIC_WRITE | (for_removal ? DELETE : 0);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (for_removal ? FILE_SHARE_DELETE : 0);
    for (int tries = 0;; ++tries) {
        HANDLE h = ::CreateFileW(w(path), access, share, &inherited, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            held[for_removal ? 1 : 0] = {h, 0};
            return h;
        }
        // Held for removal: the directory is going.  Once it has gone, the
        // caller makes it anew.
        if (for_removal || ::GetLastError() != ERROR_SHARING_VIOLATION || tries == 100) return INVALID_HANDLE_VALUE;
        ::Sleep(20);
    }
}

bool LockFileEx(Handle lock, std::uint32_t flags) {
    int& state = state_of(lock);
    if (!(flags & LOCKFILE_EXCLUSIVE_LOCK)) {
        if (state == 1) return true;
        if (!lock_byte(lock, USE, 0)) return false;
        // Held exclusively: a shared lock over it, then the exclusive one
        // let go (the first unlock of a range locked twice takes the
        // exclusive lock).
        if (state == 2) unlock_byte(lock, USE);
        state = 1;
        return true;
    }
    if (state == 2) return true;
    const DWORD now = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    if (state == 1) {
        if (!lock_byte(lock, GATE, LOCKFILE_EXCLUSIVE_LOCK)) return false;
        unlock_byte(lock, USE);
        bool had = lock_byte(lock, USE, now);
        // Back to shared: only a holder of the gate could hold it exclusively.
        if (!had) lock_byte(lock, USE, 0);
        unlock_byte(lock, GATE);
        if (!had) {
            ::SetLastError(ERROR_LOCK_VIOLATION);
            return false;
        }
        state = 2;
        return true;
    }
    bool had = lock_byte(lock, GATE, now);
    if (had) {
        had = lock_byte(lock, USE, now);
        unlock_byte(lock, GATE);
    }
    if (!had) {
        ::SetLastError(ERROR_LOCK_VIOLATION);
        return false;
    }
    state = 2;
    return true;
}

bool list_directory(const char16* base, const char16* below, FoundEntry found, void* context) {
    char16* directory = joined(base, below);
    char16* pattern = directory ? joined(base, below, u"\\*") : nullptr;
    if (!pattern) {
        std::free(directory);
        return false;
    }
    bool whole = false;
    WIN32_FIND_DATAW entry;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (win32_link_on_the_way(directory, length_of(directory))) {
        ::SetLastError(ERROR_ACCESS_DENIED);
    } else {
        find = ::FindFirstFileExW(w(pattern), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    }
    if (find != INVALID_HANDLE_VALUE) {
        whole = true;
        do {
            const wchar_t* name = entry.cFileName;
            if ((name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0)) continue;
            EntryKind kind = is_link_tag(entry.dwFileAttributes, entry.dwReserved0) ? EntryKind::link
                             : (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)  ? EntryKind::directory
                                                                                    : EntryKind::file;
            if (!found(context, reinterpret_cast<const char16*>(name), std::wcslen(name), kind, true)) {
                whole = false;
                break;
            }
        } while (::FindNextFileW(find, &entry));
        DWORD error = ::GetLastError();
        ::FindClose(find);
        if (whole && error != ERROR_NO_MORE_FILES) {
            whole = false;
            ::SetLastError(error);
        }
    }
    std::free(pattern);
    std::free(directory);
    return whole;
}

bool remove_entry(const char16* base, const char16* below, bool directory) {
    char16* path = joined(base, below);
    if (!path) return false;
    bool removed = false;
    WIN32_FIND_DATAW entry;
    HANDLE find = INVALID_HANDLE_VALUE;
    if (win32_link_on_the_way(path, links::parent_length(path, length_of(path)))) {
        ::SetLastError(ERROR_ACCESS_DENIED);
    } else {
        // The entry's own attributes and tag, from its directory.
        find = ::FindFirstFileExW(w(path), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    }
    if (find != INVALID_HANDLE_VALUE) {
        ::FindClose(find);
        const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool link = is_link_tag(entry.dwFileAttributes, entry.dwReserved0);
        if (directory ? (!is_directory || link) : (is_directory && !link))
            denied();
        else
            removed = is_directory ? ::RemoveDirectoryW(w(path)) != 0 : ::DeleteFileW(w(path)) != 0;
    }
    std::free(path);
    return removed;
}

int compare_file_names(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length) {
    int r = ::CompareStringOrdinal(w(a), int(a_length), w(b), int(b_length), TRUE);
    if (r != 0) return r - CSTR_EQUAL;
    for (std::size_t i = 0; i < a_length && i < b_length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return a_length == b_length ? 0 : a_length < b_length ? -1 : 1;
}

}  // namespace platform
