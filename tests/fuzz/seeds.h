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

namespace fuzz_seeds {

// Files for the inspection harness: every seed above as raw attached data,
// and small executables of both formats that carry one of them in their
// read-only data, laid out as the packer's launchers are (ELF with sections,
// with a relocation that fills in the pointer, with program headers only;
// PE with code, read-only and writable sections), some with a decoy header
// in front.  Real launchers made by the packer join them at seed time.
std::vector<Seed> inspect_all();

}  // namespace fuzz_seeds
