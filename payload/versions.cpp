// versions.cpp: the unpacks of earlier versions, removed (rules in versions.h).
#include "payload/versions.h"

#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "payload/record.h"
#include "dirspec/spec.h"

#include <cstdint>
#include <cstring>

namespace {

const char16 APP_PREFIX[] = u"app-";
constexpr std::size_t APP_PREFIX_UNITS = 4;

char16 parent[PATH_CHARS];  // the target directory's parent
char16 below[PATH_CHARS];   // a path below parent, as remove_entry takes it
char16 file[PATH_CHARS];    // parent '\' below '\' a name

std::size_t length16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

int compare(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length) {
    return platform::compare_file_names(a, a_length, b, b_length);
}

// The entries of one directory as list_directory gave them: per entry its
// kind, whether it is the user's, its length and its units.  Grown by
// doubling; a listing that does not fit in memory is no listing.
// (No destructor: the launcher carries no unwinding machinery; each listing
// is released by its user.)
struct Entries {
    std::uint8_t* data = nullptr;
    std::size_t size = 0, room = 0;
    bool whole = true;
};
struct Entry {
    platform::EntryKind kind;
    bool own;
    std::size_t length;
    const char16* name;
    std::size_t at;  // where it lies in the listing
};
constexpr std::size_t ENTRY_HEAD = 8;  // kind, own, 2 unused, length: then the units, 8-aligned

bool collect(void* context, const char16* name, std::size_t length, platform::EntryKind kind, bool own) {
    Entries& e = *static_cast<Entries*>(context);
    std::size_t n = ENTRY_HEAD + (length * sizeof(char16) + 7) / 8 * 8;
    if (e.room - e.size < n) {
        std::size_t room = e.room ? e.room : 4096;
        while (room - e.size < n) room *= 2;
        auto* grown = static_cast<std::uint8_t*>(platform::malloc(room));
        if (!grown) {
            e.whole = false;
            return false;
        }
        if (e.size) std::memcpy(grown, e.data, e.size);
        platform::free(e.data);
        e.data = grown;
        e.room = room;
    }
    std::uint8_t* at = e.data + e.size;
    at[0] = std::uint8_t(kind);
    at[1] = own ? 1 : 0;
    at[2] = at[3] = 0;
    std::uint32_t units = std::uint32_t(length);
    std::memcpy(at + 4, &units, 4);
    std::memcpy(at + ENTRY_HEAD, name, length * sizeof(char16));
    e.size += n;
    return true;
}

// Calls f(entry) for every entry collected, while it returns true.
template <typename F>
bool each(const Entries& e, F f) {
    for (std::size_t at = 0; at < e.size;) {
        const std::uint8_t* p = e.data + at;
        std::uint32_t units;
        std::memcpy(&units, p + 4, 4);
        Entry entry{platform::EntryKind(p[0]), p[1] != 0, units, reinterpret_cast<const char16*>(p + ENTRY_HEAD), at};
        if (!f(entry)) return false;
        at += ENTRY_HEAD + (units * sizeof(char16) + 7) / 8 * 8;
    }
    return true;
}

bool list(Entries* e) { return platform::list_directory(parent, below, collect, e) && e->whole; }

// below += '\' name (below empty: name alone); false when it does not fit.
bool push(std::size_t* length, const char16* name, std::size_t units) {
    std::size_t at = *length ? *length + 1 : 0;
    if (at + units + 1 > PATH_CHARS) return false;
    if (*length) below[*length] = u'\\';
    std::memcpy(below + at, name, units * sizeof(char16));
    below[at + units] = 0;
    *length = at + units;
    return true;
}
// below back to its first `length` units.
void pop(std::size_t length) { below[length] = 0; }

// Whether everything below `below` (of `length` units) is the user's and
// writable by nobody else, at every level.
bool removable(std::size_t length) {
    Entries entries;
    bool ok = list(&entries) && each(entries, [&](const Entry& e) {
        if (!e.own) return false;
        if (e.kind != platform::EntryKind::directory) return true;
        std::size_t deeper = length;
        if (!push(&deeper, e.name, e.length)) return false;
        bool all = removable(deeper);
        pop(length);
        return all;
    });
    platform::free(entries.data);
    return ok;
}

bool is_name(const Entry& e, const char16* name) { return compare(e.name, e.length, name, length16(name)) == 0; }

// Removes everything below `below`; at the top (length of the unpack's own
// name), its record and its lock stay, for last.
void empty(std::size_t length, bool top) {
    Entries entries;
    if (list(&entries)) each(entries, [&](const Entry& e) {
        if (top && (is_name(e, RECORD_NAME) || is_name(e, LOCK_NAME))) return true;
        std::size_t deeper = length;
        if (!push(&deeper, e.name, e.length)) return true;
        if (e.kind == platform::EntryKind::directory) {
            empty(deeper, false);
            platform::remove_entry(parent, below, true);
        } else {
            platform::remove_entry(parent, below, false);
        }
        pop(length);
        return true;
    });
    platform::free(entries.data);
}

// file := parent '\' name '\' leaf; false when it does not fit.
bool set_file(const char16* name, std::size_t units, const char16* leaf) {
    std::size_t p = length16(parent), l = length16(leaf);
    if (p + 1 + units + 1 + l + 1 > PATH_CHARS) return false;
    std::memcpy(file, parent, p * sizeof(char16));
    file[p] = u'\\';
    std::memcpy(file + p + 1, name, units * sizeof(char16));
    file[p + 1 + units] = u'\\';
    std::memcpy(file + p + 2 + units, leaf, (l + 1) * sizeof(char16));
    return true;
}

// The unpack in parent\name, removed whole if nothing uses it.
void remove_unpack(const char16* name, std::size_t units) {
    using namespace platform;
    if (!set_file(name, units, LOCK_NAME)) return;
    Handle lock = open_lock_file(file, true);
    if (lock == INVALID_HANDLE_VALUE) return;
    std::size_t length = 0;
    if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY) && push(&length, name, units) &&
        removable(length)) {
        empty(length, true);
        const char16* const lasts[] = {RECORD_NAME, LOCK_NAME};
        for (const char16* last : lasts) {
            std::size_t deeper = length;
            if (push(&deeper, last, length16(last))) remove_entry(parent, below, false);
            pop(length);
        }
        CloseHandle(lock);
        lock = INVALID_HANDLE_VALUE;
        remove_entry(parent, below, true);
    }
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    below[0] = 0;
}

struct Candidate {
    std::size_t at;  // where its entry is in the listing
    std::uint64_t time;
};

}  // namespace

void remove_superseded_unpacks() {
    using namespace platform;
    const std::size_t n = length16(target_directory);
    std::size_t cut = n;
    while (cut > 0 && target_directory[cut - 1] != u'\\') --cut;
    if (cut < 2 || n - cut < APP_PREFIX_UNITS) return;
    const char16* own = target_directory + cut;
    const std::size_t own_units = n - cut;
    if (compare(own, APP_PREFIX_UNITS, APP_PREFIX, APP_PREFIX_UNITS) != 0) return;
    std::memcpy(parent, target_directory, (cut - 1) * sizeof(char16));
    parent[cut - 1] = 0;
    below[0] = 0;

    Entries siblings;
    if (!list(&siblings)) {
        platform::free(siblings.data);
        return;
    }
    // The other unpacks of this product, with the times their records were
    // written.
    std::size_t count = 0;
    each(siblings, [&](const Entry&) { return ++count, true; });
    auto* found = static_cast<Candidate*>(platform::malloc((count ? count : 1) * sizeof(Candidate)));
    if (!found) {
        platform::free(siblings.data);
        return;
    }
    std::size_t candidates = 0;
    each(siblings, [&](const Entry& e) {
        if (e.kind != EntryKind::directory || !e.own || e.length < APP_PREFIX_UNITS ||
            compare(e.name, APP_PREFIX_UNITS, APP_PREFIX, APP_PREFIX_UNITS) != 0 ||
            compare(e.name, e.length, own, own_units) == 0 || !set_file(e.name, e.length, RECORD_NAME))
            return true;
        FileStamp record;
        if (!GetFileAttributesExW(file, &record) || !record_of_this_product(file)) return true;
        // Newest first (insertion: there are few).
        std::size_t k = candidates++;
        while (k > 0 && found[k - 1].time < record.time) {
            found[k] = found[k - 1];
            --k;
        }
        found[k] = {e.at, record.time};
        return true;
    });
    for (std::size_t i = build_config.keep_versions - 1; i < candidates; ++i) {
        const std::uint8_t* p = siblings.data + found[i].at;
        std::uint32_t units;
        std::memcpy(&units, p + 4, 4);
        remove_unpack(reinterpret_cast<const char16*>(p + ENTRY_HEAD), units);
    }
    platform::free(found);
    platform::free(siblings.data);
}
