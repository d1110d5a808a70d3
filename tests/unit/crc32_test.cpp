// The CRC-32 against zlib's, and the checksum of a file over the fake platform.
#include "fsutil/crc32.h"
#include "platform/fake/fake.h"
#include "tests/unit/zero_crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

BuildConfig build_config = {u"C:\\t", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

std::uint32_t zlib_crc(const void* data, std::size_t size) {
    return std::uint32_t(::crc32_z(0, static_cast<const Bytef*>(data), size));
}

TEST(Crc32, CheckValueAndEmptyInput) {
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32("", 0), 0u);
    EXPECT_EQ(crc32_update(0x12345678u, "", 0), 0x12345678u);
}

// Every length across the byte-wise and braided paths, at every start
// alignment: the aligning head, the folding block and the tail all vary.
TEST(Crc32, EqualsZlibForEveryLengthAndAlignment) {
    std::vector<std::uint8_t> pattern(300 + 8);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 167 + 13 + (i >> 3));
    alignas(8) std::uint8_t buffer[300 + 8];
    for (std::size_t align = 0; align < 8; ++align) {
        std::memcpy(buffer + align, pattern.data(), 300);
        for (std::size_t n = 0; n <= 300; ++n)
            ASSERT_EQ(crc32(buffer + align, n), zlib_crc(buffer + align, n))
                << "length " << n << " alignment " << align;
    }
}

TEST(Crc32, EqualsZlibOnMegabytesOfRandomData) {
    std::mt19937_64 random(20240229);
    std::vector<std::uint8_t> data(3 * 1024 * 1024 + 7);
    for (auto& b : data) b = std::uint8_t(random());
    EXPECT_EQ(crc32(data.data(), data.size()), zlib_crc(data.data(), data.size()));
    EXPECT_EQ(crc32(data.data() + 1, data.size() - 1), zlib_crc(data.data() + 1, data.size() - 1));
}

// Continuing from an earlier result is the same as one pass, wherever the cut.
TEST(Crc32, PiecewiseEqualsOneShot) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i ^ (i >> 2));
    std::uint32_t whole = crc32(data.data(), data.size());
    for (std::size_t cut : {0, 1, 3, 22, 23, 24, 43, 500, 999, 1000}) {
        std::uint32_t first = crc32(data.data(), cut);
        EXPECT_EQ(crc32_update(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
}

const std::u16string FILE_PATH = u"C:\\Work\\file.bin";

struct FileCase {
    const char* what;
    bool exists;
    std::string contents;
    fake::Call failing;  // count_ for none
    std::uint32_t expected;
};

// file_crc32 gives 0 for every way of having no usable file and closes what
// it opened on the way out.
TEST(FileCrc32, ResultsForEveryKindOfFile) {
    const std::string zero = records::with_zero_crc("contents whose CRC-32 is zero");
    ASSERT_EQ(zlib_crc(zero.data(), zero.size()), 0u);
    const std::string text = "some file contents";
    const FileCase cases[] = {
        {"plain file", true, text, fake::Call::count_, zlib_crc(text.data(), text.size())},
        {"CRC-32 of 0 is given as 1", true, zero, fake::Call::count_, 1},
        {"missing", false, "", fake::Call::count_, 0},
        {"empty", true, "", fake::Call::count_, 0},
        {"open refused", true, text, fake::Call::CreateFileW, 0},
        {"size unavailable", true, text, fake::Call::GetFileSizeEx, 0},
        {"mapping refused", true, text, fake::Call::CreateFileMappingW, 0},
        {"view refused", true, text, fake::Call::MapViewOfFile, 0},
    };
    for (const FileCase& c : cases) {
        fake::reset();
        if (c.exists) fake::add_file(FILE_PATH, c.contents);
        if (c.failing != fake::Call::count_) fake::fail(c.failing, 1, platform::ERROR_ACCESS_DENIED);
        fake::Outcome o = fake::run([] { return int(file_crc32(FILE_PATH.c_str())); });
        ASSERT_EQ(o.end, fake::Outcome::Returned) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(std::uint32_t(o.status), c.expected) << c.what;
        EXPECT_EQ(fake::state().open_handles, 0) << c.what;
        EXPECT_EQ(fake::state().out + fake::state().err, "") << c.what;
        const fake::Node* n = fake::find(FILE_PATH);
        if (c.exists) {
            ASSERT_TRUE(n) << c.what;
            EXPECT_EQ(n->writes, 0) << c.what;
        }
    }
}

TEST(FileCrc32, OpensWithFullSharingAndReleasesViewMappingAndFileInOrder) {
    fake::reset();
    fake::add_file(FILE_PATH, std::string(70000, 'x') + "end");
    fake::Outcome o = fake::run([] { return int(file_crc32(FILE_PATH.c_str())); });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    const std::vector<std::string> expected = {
        "CreateFileW C:\\Work\\file.bin access=0x80000000 share=7 disposition=3 attributes=0x80",
        "GetFileSizeEx",
        "CreateFileMappingW 70003",
        "MapViewOfFile",
        "UnmapViewOfFile",
        "CloseHandle mapping",
        "CloseHandle file",
    };
    EXPECT_EQ(fake::state().log, expected);
    std::string data = std::string(70000, 'x') + "end";
    EXPECT_EQ(std::uint32_t(o.status), zlib_crc(data.data(), data.size()));
}

// Another process cuts the file short between the size and the mapping
// (the fake's views end at an unreadable page, so a checksum over the old
// size would crash here): no usable file, 0; and a file that grows in
// between is checked over the size that was read, never more.
TEST(FileCrc32, FileThatChangesSizeBetweenSizeAndMappingIsNeverReadPastItsView) {
    const std::string long_text(9000, 'L');
    struct Change {
        const char* what;
        std::string now;
        std::uint32_t expected;
    } changes[] = {
        {"cut to 100 bytes", long_text.substr(0, 100), 0},
        {"cut to nothing", "", 0},
        {"grown by a page", long_text + std::string(4096, 'G'), zlib_crc(long_text.data(), long_text.size())},
    };
    for (const Change& c : changes) {
        fake::reset();
        fake::add_file(FILE_PATH, long_text);
        std::string now = c.now;
        fake::on_call(fake::Call::CreateFileMappingW, [now] { fake::add_file(FILE_PATH, now); });
        fake::Outcome o = fake::run([] { return int(file_crc32(FILE_PATH.c_str())); });
        ASSERT_EQ(o.end, fake::Outcome::Returned) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(std::uint32_t(o.status), c.expected) << c.what;
        EXPECT_EQ(fake::state().open_handles, 0) << c.what;
    }
}

}  // namespace
