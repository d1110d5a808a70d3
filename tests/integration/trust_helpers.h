// trust_helpers.h: what the tests of another user's doings share: a second
// account made for one test, and contents whose CRC-32 is forged to another's.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace trust_test {

// A user of its own for one test, removed afterwards.  Needs root.  Its
// primary group is the system's default one ("users"), shared, unless
// group_options say otherwise ({"-U"}: a private group of its own, named as
// the user; {"-g", GROUP}: that group).
struct OtherUser {
    std::string name, error;
    uid_t uid = 0;
    gid_t gid = 0;
    explicit OtherUser(const std::string& home, const std::vector<std::string>& group_options = {"-N"}) {
        static int counter = 0;
        name = "satchel-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        std::vector<std::string> argv = {"/usr/sbin/useradd", "-M", "-d", home, "-s", "/usr/sbin/nologin"};
        argv.insert(argv.end(), group_options.begin(), group_options.end());
        argv.push_back(name);
        support::Result r = support::run(argv);
        if (r.status != 0) {
            error = r.out + r.err;
            name.clear();
            return;
        }
        struct passwd* pw = ::getpwnam(name.c_str());
        if (!pw) {
            error = "useradd made no passwd entry";
            return;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    ~OtherUser() {
        if (!name.empty()) support::run({"/usr/sbin/userdel", name});
    }
};

#define NEED_ROOT_AND_USER(user)                                                             \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to add a second user and chown)"; \
    if (!(user).error.empty()) GTEST_SKIP() << "cannot add a second user: " << (user).error

// Four bytes that, appended to data, give it the CRC-32 wanted: the register
// is walked back from the wanted end through four byte steps.
inline std::string forge_crc(const std::string& data, std::uint32_t wanted) {
    std::uint32_t table[256];
    std::uint8_t by_top[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
        by_top[c >> 24] = std::uint8_t(i);
    }
    std::uint32_t forward = ~support::crc32_of(data);
    std::uint32_t back = ~wanted;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t index = by_top[back >> 24];
        back = ((back ^ table[index]) << 8) | index;
    }
    std::uint32_t patch = back ^ forward;
    std::string out = data;
    for (int i = 0; i < 4; ++i) out += char((patch >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace trust_test
