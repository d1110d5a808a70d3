// temp_dir.h: a private directory for intermediate files, removed with its contents.
#pragma once

#include <string>

namespace satchel {

class TempDir {
public:
    TempDir();   // below $TMPDIR, else /tmp (Windows: GetTempPathW); path() is empty when it could not be made
    ~TempDir();  // removes the directory and everything in it
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }  // UTF-8
    const std::string& error() const { return error_; }  // why path() is empty

private:
    std::string path_;
    std::string error_;
};

}  // namespace satchel
