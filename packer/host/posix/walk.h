// walk.h: what the packer's Linux host layer shares between pack's output and
// extract's directory: reaching a directory level by level through held
// descriptors, and whom it trusts there.
//
// A path is walked one level at a time from "/" (or the working directory),
// each level opened with O_PATH|O_NOFOLLOW relative to the one above, so that
// no name is looked up twice and no level can be swapped between a check and
// its use.  A symbolic link on the way is read through its own descriptor
// (readlinkat(fd, "")) and followed when the user or root owns it, or when it
// lies in a directory that nobody but its owner may write; another user's link
// in a directory that others may write (the group or everyone, a sticky one
// too) is refused, since that user could have made it lead anywhere, into the
// user's own files included.  A group's write counts as the user's own where
// the directory is the user's and the group is the user's private group
// (platform/posix/accounts.cpp, the launcher's own rule), unless an ACL lets
// anyone else write.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace satchel::host::posix_walk {

// A directory level the walk made: its parent held open, its name there and
// its identity, so that it is removed again only while it is still the one made.
struct MadeLevel {
    int parent = -1;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Which missing levels the walk makes (0777 less the umask): none, only the
// path's own last level, or every one.
enum class Make { none, last, all };

// Reaches the directory at path as above; its O_PATH descriptor, or -1 with
// *error saying which level failed and why.  The levels made are added to
// *made, outermost first.
int reach_directory(const std::string& path, Make make, std::vector<MadeLevel>* made, std::string* error);

// Removes the levels made, deepest first, each only when it is empty and still
// the directory made; closes their parents' descriptors.  keep_made() only
// closes them.
void remove_made(std::vector<MadeLevel>* made);
void keep_made(std::vector<MadeLevel>* made);

// The user or root owns what st describes.
bool owner_trusted(const struct stat& st);

// Somebody besides the user may write what fd (any descriptor, O_PATH too),
// whose status is st, is: everyone may, or a group that is not the user's
// private group for a thing of the user's, or an ACL names others.
bool others_may_write(int fd, const struct stat& st);

// "nobody (uid 65534)", or "uid 4242" where no name can be read.
std::string owner_text(uid_t uid);

}  // namespace satchel::host::posix_walk
