// record.cpp: the record of an unpack and the lock of its directory (layout
// and rules in record.h).
#include "payload/record.h"

#include "buildcfg/buildcfg.h"
#include "fsutil/crc32.h"
#include "fsutil/directories.h"
#include "launcher/limits.h"
#include "payload/growing_bytes.h"
#include "payload/stamp.h"
#include "payload/unpack.h"
#include "payload/versions.h"
#include "dirspec/spec.h"

#include <cstdint>
#include <cstring>

const char16 RECORD_NAME[] = u".satchel-record";
const char16 RECORD_NEW_NAME[] = u".satchel-record.new";
const char16 LOCK_NAME[] = u".satchel-lock";

bool record_pending = false;

namespace {

constexpr char RECORD_MAGIC[8] = {'S', 'A', 'T', 'R', 'C', 'R', 'D', '1'};
constexpr std::size_t FIXED_HEAD = sizeof RECORD_MAGIC + 4 + 4 + STAMP_IDENTITY_SIZE;
constexpr std::size_t CRC_SIZE = 4;
// The longest head: what the first read of a record asks for.
constexpr std::size_t HEAD_MAX = FIXED_HEAD + 3 * (2 + 2 * (RECORD_TEXT_UNITS - 1)) + CRC_SIZE;

std::uint8_t head_buffer[HEAD_MAX];
char16 path[PATH_CHARS];  // a file of the target directory
char16 probe[NAME_CHARS + 1];  // a name, or a level of one, with its terminator

platform::Handle lock = platform::INVALID_HANDLE_VALUE;
bool exclusive = false;
bool left_over = false;  // a file to be pruned that could not be removed now

std::size_t length16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

std::uint64_t get_le(const std::uint8_t* p, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i > 0; --i) v = v << 8 | p[i - 1];
    return v;
}

// path := target_directory '\' name; false when it does not fit.
bool set_path(const char16* name) {
    std::size_t d = length16(target_directory), n = length16(name);
    if (d + 1 + n + 1 > PATH_CHARS) return false;
    std::memcpy(path, target_directory, d * sizeof(char16));
    path[d] = u'\\';
    std::memcpy(path + d + 1, name, (n + 1) * sizeof(char16));
    return true;
}

// ------------------------------------------------------------ the head

struct Text {
    const std::uint8_t* units;  // little-endian
    std::size_t length;
};
struct Head {
    std::size_t size;
    std::uint32_t count;
    const std::uint8_t* identity;
    Text product, company, version;
    std::size_t names_at;
};

// The head of the first `available` bytes of a record, when they hold one
// that checks.
bool parse_head(const std::uint8_t* p, std::size_t available, Head* head) {
    if (available < FIXED_HEAD || std::memcmp(p, RECORD_MAGIC, sizeof RECORD_MAGIC) != 0) return false;
    head->size = std::size_t(get_le(p + 8, 4));
    head->count = std::uint32_t(get_le(p + 12, 4));
    head->identity = p + 16;
    std::size_t at = FIXED_HEAD;
    Text* const texts[] = {&head->product, &head->company, &head->version};
    for (Text* t : texts) {
        if (available - at < 2) return false;
        t->length = std::size_t(get_le(p + at, 2));
        if (t->length >= RECORD_TEXT_UNITS || (available - at - 2) / 2 < t->length) return false;
        t->units = p + at + 2;
        at += 2 + 2 * t->length;
    }
    if (available - at < CRC_SIZE || crc32(p, at) != get_le(p + at, CRC_SIZE)) return false;
    head->names_at = at + CRC_SIZE;
    return head->size >= head->names_at + CRC_SIZE && head->size <= RECORD_BYTES_MAX;
}

bool same_text(const Text& t, const char16* value) {
    std::size_t n = value ? length16(value) : 0;
    if (n != t.length) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (char16(get_le(t.units + 2 * i, 2)) != value[i]) return false;
    return true;
}

bool is_this_unpack(const Head& h) {
    return std::memcmp(h.identity, build_config.identity, STAMP_IDENTITY_SIZE) == 0 &&
           same_text(h.product, build_config.product) && same_text(h.company, build_config.company) &&
           same_text(h.version, build_config.version);
}

// The first bytes of the file at `file` into head_buffer: how many (0 when
// there is no file, or none that the platform would reuse).  *unread: there
// is one, but it could not be read now.  *open keeps it open when asked for.
std::size_t read_head(const char16* file, platform::Handle* open, bool* unread) {
    using namespace platform;
    *unread = false;
    Handle f = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL);
    if (f == INVALID_HANDLE_VALUE) {
        std::uint32_t e = GetLastError();
        *unread = e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && e != ERROR_ACCESS_DENIED;
        return 0;
    }
    // As much of it as the head can take, in one read.
    std::uint64_t size = 0;
    std::uint32_t got = 0;
    if (!GetFileSizeEx(f, &size) ||
        !ReadFile(f, head_buffer, std::uint32_t(size < sizeof head_buffer ? size : sizeof head_buffer), &got)) {
        *unread = true;
        got = 0;
    }
    if (open && got) {
        *open = f;
    } else {
        CloseHandle(f);
    }
    return got;
}

// ------------------------------------------------------------ the recorded names
//
// old_units holds every name of the previous record, each closed by a zero
// unit; old_start[i] is where name i begins (old_start[old_count] is the
// end); old_order the names' numbers in the order of compare_file_names;
// old_state what became of each.

enum : std::uint8_t { STALE = 0, KEPT = 1, DONE = 2 };
char16* old_units = nullptr;
std::uint32_t* old_start = nullptr;
std::uint32_t* old_order = nullptr;
std::uint8_t* old_state = nullptr;
std::size_t old_count = 0;

const char16* old_name(std::size_t i) { return old_units + old_start[i]; }
std::size_t old_length(std::size_t i) { return old_start[i + 1] - old_start[i] - 1; }

int compare(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length) {
    return platform::compare_file_names(a, a_length, b, b_length);
}
bool before(std::uint32_t a, std::uint32_t b) {
    return compare(old_name(a), old_length(a), old_name(b), old_length(b)) < 0;
}

// Heap sort of old_order: no allocation, no recursion, n log n at worst.
void sort_old_names() {
    auto sift = [](std::size_t root, std::size_t end) {
        for (;;) {
            std::size_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && before(old_order[child], old_order[child + 1])) ++child;
            if (!before(old_order[root], old_order[child])) return;
            std::uint32_t t = old_order[root];
            old_order[root] = old_order[child];
            old_order[child] = t;
            root = child;
        }
    };
    for (std::size_t i = old_count / 2; i > 0; --i) sift(i - 1, old_count);
    for (std::size_t end = old_count; end > 1; --end) {
        std::uint32_t t = old_order[0];
        old_order[0] = old_order[end - 1];
        old_order[end - 1] = t;
        sift(0, end - 1);
    }
}

// The first position of old_order whose name is not before name.
std::size_t lower_bound(const char16* name, std::size_t length) {
    std::size_t low = 0, high = old_count;
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        std::uint32_t i = old_order[mid];
        if (compare(old_name(i), old_length(i), name, length) < 0) low = mid + 1;
        else high = mid;
    }
    return low;
}

// Whether the recorded name i lies below the directory dir (length units).
bool below_level(std::uint32_t i, const char16* dir, std::size_t length) {
    return old_length(i) > length && old_name(i)[length] == u'\\' && compare(old_name(i), length, dir, length) == 0;
}

// Takes the names of a whole record that checks; false (and nothing taken)
// otherwise.
bool take_names(const std::uint8_t* p, const Head& h) {
    const std::size_t end = h.size - CRC_SIZE;
    if (crc32(p, end) != get_le(p + end, CRC_SIZE)) return false;
    // First the count of units, then the copy.
    std::size_t units = 0, at = h.names_at;
    for (std::uint32_t i = 0; i < h.count; ++i) {
        if (end - at < 2) return false;
        std::size_t n = std::size_t(get_le(p + at, 2));
        if (n == 0 || n >= NAME_CHARS || (end - at - 2) / 2 < n) return false;
        units += n + 1;
        at += 2 + 2 * n;
    }
    if (at != end || h.count == 0) return false;
    old_units = static_cast<char16*>(platform::malloc(units * sizeof(char16)));
    old_start = static_cast<std::uint32_t*>(platform::malloc((h.count + 1) * sizeof(std::uint32_t)));
    old_order = static_cast<std::uint32_t*>(platform::malloc(h.count * sizeof(std::uint32_t)));
    old_state = static_cast<std::uint8_t*>(platform::malloc(h.count));
    if (!old_units || !old_start || !old_order || !old_state) return false;
    std::size_t out = 0;
    at = h.names_at;
    for (std::uint32_t i = 0; i < h.count; ++i) {
        std::size_t n = std::size_t(get_le(p + at, 2));
        at += 2;
        old_start[i] = std::uint32_t(out);
        // A zero unit is no name; a '/' no name a launcher unpacks (its
        // records have '\' between levels), and a level it divides would not
        // be looked at for links on Windows.
        for (std::size_t k = 0; k < n; ++k, at += 2) {
            old_units[out + k] = char16(get_le(p + at, 2));
            if (old_units[out + k] == 0 || old_units[out + k] == u'/') return false;
        }
        old_units[out + n] = 0;
        if (!record_name_stays_inside(old_units + out, n)) return false;
        out += n + 1;
        old_order[i] = i;
        old_state[i] = STALE;
    }
    old_start[h.count] = std::uint32_t(out);
    old_count = h.count;
    sort_old_names();
    return true;
}

// What the record in place is.
enum class Recorded { this_unpack, other, unread };

// Reads the record in place; when it is another unpack's, its names are
// taken (if they check and will be pruned).  A record that is not there, or
// that does not check, is another's without names.
Recorded read_record() {
    using namespace platform;
    if (!set_path(RECORD_NAME)) return Recorded::this_unpack;  // nothing could be written either
    Handle f = INVALID_HANDLE_VALUE;
    bool unread = false;
    std::size_t got = read_head(path, &f, &unread);
    if (unread) return Recorded::unread;
    Head h;
    const bool head = got && parse_head(head_buffer, got, &h);
    if (!head || is_this_unpack(h) || !(build_config.options & SETTING_PRUNE)) {
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        return head && is_this_unpack(h) ? Recorded::this_unpack : Recorded::other;
    }
    // Another unpack's, to be pruned: the whole of it, for its names.
    auto* whole = h.size >= got ? static_cast<std::uint8_t*>(platform::malloc(h.size)) : nullptr;
    bool read = whole != nullptr;
    if (read && h.size > got) {
        std::memcpy(whole, head_buffer, got);
        std::uint32_t more = 0;
        if (!ReadFile(f, whole + got, std::uint32_t(h.size - got), &more)) {
            CloseHandle(f);
            platform::free(whole);
            return Recorded::unread;
        }
        read = more == h.size - got;
    } else if (read) {
        std::memcpy(whole, head_buffer, got);
    }
    CloseHandle(f);
    if (read && !take_names(whole, h)) old_count = 0;
    platform::free(whole);
    return Recorded::other;
}

// The exclusive lock, unless another holds the lock.
bool have_exclusive() {
    if (!exclusive) exclusive = platform::LockFileEx(lock, platform::LOCKFILE_EXCLUSIVE_LOCK | platform::LOCKFILE_FAIL_IMMEDIATELY);
    return exclusive;
}

// The names the launcher keeps in the target directory, never a payload's.
bool own_name(const char16* name, std::size_t length) {
    const char16* const owns[] = {RECORD_NAME, RECORD_NEW_NAME, LOCK_NAME, STAMP_NAME};
    for (const char16* own : owns)
        if (compare(name, length, own, length16(own)) == 0) return true;
    return false;
}

bool remove_file(const char16* name) { return platform::remove_entry(target_directory, name, false); }
bool remove_directory(const char16* name) { return platform::remove_entry(target_directory, name, true); }

// The levels of name i from its deepest up, removed while they are empty,
// down to those of more than `keep` units; a level that holds the stale
// name at old_order[next] is left for that one.
void remove_levels(std::uint32_t i, std::size_t keep, std::size_t next) {
    std::size_t n = old_length(i);
    std::memcpy(probe, old_name(i), n * sizeof(char16));
    for (std::size_t cut = n; cut > 0;) {
        do --cut;
        while (cut > 0 && probe[cut] != u'\\');
        if (cut == 0 || cut <= keep) break;
        // probe[0, cut) is a level.
        if (next < old_count && below_level(old_order[next], probe, cut)) break;
        probe[cut] = 0;
        if (!remove_directory(probe)) break;
    }
}

// Builds the lock's path and takes it shared; INVALID_HANDLE_VALUE when it
// cannot be had.  The lock is opened again when the file locked is no
// longer at its path (a launcher removed the directory meanwhile).
platform::Handle take_lock() {
    using namespace platform;
    if (!set_path(LOCK_NAME)) return INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Handle h = open_lock_file(path, false);
        if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
            // The directory's first start, or it went since: made now, as
            // unpacking would make it.
            ensure_parent_directories(path);
            if (attempt > 0) CreateDirectoryW(target_directory);
            h = open_lock_file(path, false);
        }
        if (h == INVALID_HANDLE_VALUE) return h;
        if (LockFileEx(h, 0)) return h;
        CloseHandle(h);
    }
    return INVALID_HANDLE_VALUE;
}

// ------------------------------------------------------------ the new record

// The names noted, as the record holds them.
GrowingBytes made;
std::uint32_t made_count = 0;

void put_le(std::uint8_t* out, std::size_t* at, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[(*at)++] = std::uint8_t(v >> (8 * i));
}

// The new record's head into head_buffer; its size, or 0 when a value does
// not fit.
std::size_t make_head(std::size_t whole_size) {
    std::size_t at = 0;
    std::memcpy(head_buffer, RECORD_MAGIC, sizeof RECORD_MAGIC);
    at = sizeof RECORD_MAGIC;
    put_le(head_buffer, &at, whole_size, 4);
    put_le(head_buffer, &at, made_count, 4);
    std::memcpy(head_buffer + at, build_config.identity, STAMP_IDENTITY_SIZE);
    at += STAMP_IDENTITY_SIZE;
    const char16* const texts[] = {build_config.product, build_config.company, build_config.version};
    for (const char16* text : texts) {
        std::size_t n = text ? length16(text) : 0;
        if (n >= RECORD_TEXT_UNITS) return 0;
        put_le(head_buffer, &at, n, 2);
        for (std::size_t i = 0; i < n; ++i) put_le(head_buffer, &at, text[i], 2);
    }
    put_le(head_buffer, &at, crc32(head_buffer, at), CRC_SIZE);
    return at;
}

std::size_t head_size() {
    std::size_t n = FIXED_HEAD + CRC_SIZE;
    const char16* const texts[] = {build_config.product, build_config.company, build_config.version};
    for (const char16* text : texts)
        n += 2 + 2 * (text ? length16(text) : 0);
    return n;
}

bool write_all(platform::Handle file, const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        std::size_t k = size - at < COPY_CHUNK ? size - at : COPY_CHUNK;
        std::uint32_t written = 0;
        if (!platform::WriteFile(file, data + at, std::uint32_t(k), &written) || written == 0) return false;
        at += written;
    }
    return true;
}

// A new file with the record, which then takes the record's name.
void write_record() {
    using namespace platform;
    if (!made.whole || made_count == 0) return;
    std::size_t whole = head_size() + made.size + CRC_SIZE;
    if (whole > RECORD_BYTES_MAX) return;
    std::size_t head = make_head(whole);
    if (!head || !set_path(RECORD_NEW_NAME)) return;
    std::uint32_t crc = crc32_update(crc32(head_buffer, head), made.data, made.size);
    std::uint8_t tail[CRC_SIZE];
    std::size_t at = 0;
    put_le(tail, &at, crc, CRC_SIZE);
    Handle file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return;
    bool written = write_all(file, head_buffer, head) && write_all(file, made.data, made.size) && write_all(file, tail, at);
    if (!CloseHandle(file) || !written) return;
    static char16 record[PATH_CHARS];
    std::memcpy(record, path, (length16(path) + 1) * sizeof(char16));
    if (set_path(RECORD_NAME)) MoveFileExW(record, path);
}

}  // namespace

bool record_kept() {
    return build_config.identity && ((build_config.options & SETTING_PRUNE) || build_config.keep_versions != 0);
}

bool record_begin() {
    lock = take_lock();
    // A record that could not be read now is left, with the work, to a
    // later start.
    record_pending = lock != platform::INVALID_HANDLE_VALUE && read_record() == Recorded::other;
    return record_pending;
}

void record_note_name(const char16* name, std::size_t length) {
    std::uint8_t units[2] = {std::uint8_t(length), std::uint8_t(length >> 8)};
    made.put(units, 2);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t unit[2] = {std::uint8_t(name[i]), std::uint8_t(name[i] >> 8)};
        made.put(unit, 2);
    }
    ++made_count;
    // Every recorded name the file system takes for this one is kept.
    for (std::size_t k = lower_bound(name, length); k < old_count; ++k) {
        std::uint32_t i = old_order[k];
        if (compare(old_name(i), old_length(i), name, length) != 0) break;
        if (old_state[i] == STALE) old_state[i] = KEPT;
    }
}

void record_clear_way(const char16* name, std::size_t length) {
    if (old_count == 0) return;
    // A recorded file at a level of the name, where a directory must be.
    bool in_way = false;
    for (std::size_t cut = 1; cut < length && !in_way; ++cut) {
        if (name[cut] != u'\\') continue;
        std::size_t k = lower_bound(name, cut);
        in_way = k < old_count && old_state[old_order[k]] != DONE &&
                 compare(old_name(old_order[k]), old_length(old_order[k]), name, cut) == 0;
    }
    // Recorded files below the name, where the file must be.
    if (length >= NAME_CHARS) return;
    std::memcpy(probe, name, length * sizeof(char16));
    probe[length] = u'\\';
    std::size_t first = lower_bound(probe, length + 1);
    if (first < old_count && below_level(old_order[first], name, length)) in_way = true;
    if (!in_way || !have_exclusive()) return;

    for (std::size_t cut = 1; cut < length; ++cut) {
        if (name[cut] != u'\\') continue;
        for (std::size_t k = lower_bound(name, cut); k < old_count; ++k) {
            std::uint32_t i = old_order[k];
            if (compare(old_name(i), old_length(i), name, cut) != 0) break;
            if (old_state[i] == DONE || own_name(old_name(i), old_length(i))) continue;
            old_state[i] = DONE;
            remove_file(old_name(i));
        }
    }
    for (std::size_t k = first; k < old_count && below_level(old_order[k], name, length); ++k) {
        std::uint32_t i = old_order[k];
        if (old_state[i] == DONE) continue;
        old_state[i] = DONE;
        remove_file(old_name(i));
        remove_levels(i, length, k + 1);
    }
    std::memcpy(probe, name, length * sizeof(char16));
    probe[length] = 0;
    remove_directory(probe);
}

void record_after_unpack() {
    if (!(build_config.options & SETTING_PRUNE)) return;
    bool stale = false;
    for (std::size_t i = 0; i < old_count && !stale; ++i)
        stale = old_state[i] == STALE && !own_name(old_name(std::uint32_t(i)), old_length(std::uint32_t(i)));
    if (stale) {
        if (!have_exclusive()) {
            // Another start of this directory runs: all of it is left to a
            // later start, which finds the same record.
            record_pending = false;
            return;
        }
        // In the names' order, so that a directory's names come together:
        // once the last of them is gone, so is the directory, if empty.
        std::size_t k = 0;
        auto next_stale = [](std::size_t from) {
            while (from < old_count && (old_state[old_order[from]] != STALE ||
                                        own_name(old_name(old_order[from]), old_length(old_order[from]))))
                ++from;
            return from;
        };
        for (k = next_stale(0); k < old_count;) {
            std::uint32_t i = old_order[k];
            old_state[i] = DONE;
            std::size_t next = next_stale(k + 1);
            if (remove_file(old_name(i))) {
                remove_levels(i, 0, next);
            } else {
                // Gone already, or not to be removed (not the user's, a link
                // on the way): done.  Anything else (in use, say) is tried
                // again by a later start: the old record stays.
                std::uint32_t e = platform::GetLastError();
                if (e != platform::ERROR_FILE_NOT_FOUND && e != platform::ERROR_PATH_NOT_FOUND &&
                    e != platform::ERROR_ACCESS_DENIED)
                    left_over = true;
            }
            k = next;
        }
    }
    if (exclusive) {
        platform::LockFileEx(lock, 0);
        exclusive = false;
    }
}

void record_after_start() {
    if (!record_pending) return;
    if (build_config.keep_versions != 0) remove_superseded_unpacks();
    if (!left_over) write_record();
}

bool record_of_this_product(const char16* file) {
    bool unread = false;
    std::size_t got = read_head(file, nullptr, &unread);
    Head h;
    return got && parse_head(head_buffer, got, &h) && same_text(h.product, build_config.product) &&
           same_text(h.company, build_config.company);
}
