// platform/posix: the user's account, read from /etc/passwd and /etc/group.
//
// The files are read directly, not through the C library's account lookups:
// a statically linked launcher cannot load the name service modules that
// those lookups rely on.  An account or a group that is kept elsewhere (a
// directory service) is not found here; the launcher then falls back to the
// stricter answer (a group it cannot look up counts as shared).
//
// A user's private group is the user's primary group, named as the user,
// with no other member: nobody else in its member list and no other account
// with it as primary group.  Writing by that group is writing by the user
// alone, so a level or a file of the user's that it may write (what a umask
// of 002 gives, the default for ordinary accounts on Debian and Ubuntu) is as
// sound as one only the user may write.
#include "platform/posix/posix_internal.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace posix {

namespace {

// A system file larger than this is not read (and its answer is "unknown").
constexpr std::size_t ACCOUNTS_FILE_MAX = std::size_t(64) << 20;

bool read_whole(const char* path, std::string* out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    out->clear();
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out->size() + std::size_t(n) > ACCOUNTS_FILE_MAX) {
            ::close(fd);
            return n == 0;
        }
        out->append(buffer, std::size_t(n));
    }
}

// The fields of one line, split at ':'; how many it has (at most max).
std::size_t fields_of(std::string_view line, std::string_view* fields, std::size_t max) {
    std::size_t n = 0;
    for (;;) {
        std::size_t colon = line.find(':');
        if (n == max) return n + 1;  // more than wanted
        fields[n++] = line.substr(0, colon);
        if (colon == std::string_view::npos) return n;
        line.remove_prefix(colon + 1);
    }
}

// A user or group id written in decimal, nothing else.
bool id_of(std::string_view text, std::uint32_t* id) {
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    *id = std::uint32_t(v);
    return true;
}

// Calls each(fields) for each entry of text that has exactly `count` fields
// and a decimal id in field 2; lines that are empty or comments are left
// out.  False when text holds a line of the compat forms ("+..." or "-..."),
// which bring in or take out accounts kept elsewhere, or a line that is not
// an entry: then the file does not tell the whole story.
template <std::size_t count, class Each>
bool each_entry(std::string_view text, Each each) {
    bool whole = true;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#') continue;
        std::string_view fields[count];
        std::uint32_t id = 0;
        if (line[0] == '+' || line[0] == '-' || fields_of(line, fields, count) != count || !id_of(fields[2], &id)) {
            whole = false;
            continue;
        }
        each(fields, id);
    }
    return whole;
}

}  // namespace

bool home_in_passwd(std::string_view passwd, std::uint32_t uid, std::string* home) {
    bool found = false;
    each_entry<7>(passwd, [&](const std::string_view* f, std::uint32_t id) {
        if (found || id != uid) return;
        found = true;  // the first entry of the id is the user's, as for the C library
        home->assign(f[5]);
    });
    return found && !home->empty() && (*home)[0] == '/';
}

bool private_group_in(std::string_view passwd, std::string_view group, std::uint32_t uid, std::uint32_t* gid) {
    // The user's entry: the first of its id, as for the C library.
    std::string_view name;
    std::uint32_t primary = 0;
    bool found = false;
    bool whole = each_entry<7>(passwd, [&](const std::string_view* f, std::uint32_t id) {
        if (found || id != uid) return;
        found = true;
        name = f[0];
        if (!id_of(f[3], &primary)) name = {};
    });
    if (!whole || !found || name.empty()) return false;
    // No other account has it as its primary group (nor one whose group
    // cannot be told).
    bool others = false;
    each_entry<7>(passwd, [&](const std::string_view* f, std::uint32_t id) {
        std::uint32_t g = 0;
        if (id != uid && (!id_of(f[3], &g) || g == primary)) others = true;
    });
    if (others) return false;
    // Every entry of the group (a file may hold more than one) has the
    // user's name and no member but the user.
    bool listed = false, shared = false;
    whole = each_entry<4>(group, [&](const std::string_view* f, std::uint32_t id) {
        if (id != primary) return;
        listed = true;
        if (f[0] != name) shared = true;
        std::string_view members = f[3];
        while (!members.empty()) {
            std::size_t comma = members.find(',');
            std::string_view member = members.substr(0, comma);
            if (!member.empty() && member != name) shared = true;
            members.remove_prefix(comma == std::string_view::npos ? members.size() : comma + 1);
        }
    });
    if (!whole || !listed || shared) return false;
    *gid = primary;
    return true;
}

bool name_in_passwd(std::string_view passwd, std::uint32_t uid, std::string* name) {
    bool found = false;
    each_entry<7>(passwd, [&](const std::string_view* f, std::uint32_t id) {
        if (found || id != uid) return;
        found = true;  // the first entry of the id, as for the C library
        name->assign(f[0]);
    });
    return found && !name->empty();
}

bool passwd_name(std::uint32_t uid, std::string* name) {
    std::string passwd;
    return read_whole("/etc/passwd", &passwd) && name_in_passwd(passwd, uid, name);
}

bool passwd_home(std::uint32_t uid, std::string* home) {
    std::string passwd;
    return read_whole("/etc/passwd", &passwd) && home_in_passwd(passwd, uid, home);
}

bool is_private_group(std::uint32_t gid) {
    // Looked up once a process, at the first level or file of the user's
    // that its group may write: the user's primary group if it is private,
    // else none.
    static const std::int64_t private_gid = [] {
        std::string passwd, group;
        std::uint32_t found = 0;
        if (!read_whole("/etc/passwd", &passwd) || !read_whole("/etc/group", &group) ||
            !private_group_in(passwd, group, std::uint32_t(::geteuid()), &found))
            return std::int64_t(-1);
        return std::int64_t(found);
    }();
    return private_gid >= 0 && std::uint32_t(private_gid) == gid;
}

}  // namespace posix
