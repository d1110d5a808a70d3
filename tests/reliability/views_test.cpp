// The posix layer's file views when another process cuts the file short
// under them, as a second launcher rewriting the same file does: the view
// stays readable to its end, the lost part reading as zeros (so the checksum
// differs and the file is written anew), instead of the launcher dying of
// SIGBUS.  A fault outside any view still ends the process.
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a directory of its own: the posix layer opens no file in a directory
// that others may write to, such as /tmp itself.
std::string scratch_file(const std::string& contents) {
    char dir[] = "/tmp/satchel-views-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    std::string name = std::string(dir) + "/file";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contents.data(), contents.size()), ssize_t(contents.size()));
    ::close(fd);
    return name;
}

TEST(PosixViews, FileCutShortUnderAViewReadsAsZerosPastItsNewEnd) {
    // Larger than the files that the layer reads into memory whole.
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    std::string contents(posix::COPIED_VIEW_MAX + 3 * page + 100, 'x');
    std::string path = scratch_file(contents);
    std::u16string core = posix::from_native_path(path.c_str());

    platform::Handle file = platform::CreateFileW(core.c_str(), platform::GENERIC_READ,
                                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE |
                                                      platform::FILE_SHARE_DELETE,
                                                  platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    platform::Handle mapping = platform::CreateFileMappingW(file, 0);
    ASSERT_NE(mapping, nullptr);
    const char* view = static_cast<const char*>(platform::MapViewOfFile(mapping));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(::truncate(path.c_str(), off_t(page)), 0);  // as an open with O_TRUNC elsewhere, then a page written

    std::size_t xs = 0, zeros = 0;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (view[i] == 'x') ++xs;
        else if (view[i] == 0) ++zeros;
    }
    EXPECT_EQ(xs, page);
    EXPECT_EQ(zeros, contents.size() - page);

    EXPECT_TRUE(platform::UnmapViewOfFile(view));
    platform::CloseHandle(mapping);
    platform::CloseHandle(file);
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST(PosixViews, FaultOutsideAnyViewStillEndsTheProcess) {
    // Large enough to be mapped, not read.
    std::string path = scratch_file(std::string(posix::COPIED_VIEW_MAX + 8192, 'y'));
    std::u16string core = posix::from_native_path(path.c_str());
    // A view makes the layer take SIGBUS; a mapping of its own, cut short,
    // must still kill.
    platform::Handle file = platform::CreateFileW(core.c_str(), platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                                  platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    platform::Handle mapping = platform::CreateFileMappingW(file, 0);
    ASSERT_NE(platform::MapViewOfFile(mapping), nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_RDONLY);
        auto* own = static_cast<volatile const char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
        if (::ftruncate(::open(path.c_str(), O_WRONLY), 0) != 0) ::_exit(10);
        char c = own[4096];
        ::_exit(c);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << status;
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

}  // namespace
