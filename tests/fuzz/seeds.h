// seeds.h: valid attached data of several shapes, the fuzzer's starting points.
#pragma once

#include <string>
#include <vector>

namespace fuzz_seeds {

struct Seed {
    std::string name;  // file name in a corpus directory
    std::string data;  // the whole attached data
};

std::vector<Seed> all();

// Attached data around one frame: "KAY", the frame, and (with trailer) the 16
// bytes the packer writes after it.
std::string attach(const std::string& frame, bool trailer = true);
// A frame as the packer makes it: streaming, so without a content size.
std::string stream_frame(const std::string& content, int level, bool checksum);

}  // namespace fuzz_seeds
