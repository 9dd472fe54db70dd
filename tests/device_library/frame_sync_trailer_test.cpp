// Frame-sync block searches over hand-built samples: where a block may sit, which one wins, and every
// way a malformed sample must end the search without reading past its end.
#include "frame_sync_trailer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A standalone kFrameSyncTrailerSize-byte buffer that holds the encoded block for id.
Bytes block(std::uint64_t id) {
  Bytes b(orx::kFrameSyncTrailerSize);
  orx::encode_frame_sync_trailer(id, b.data());
  return b;
}

// Overwrites sample bytes in place; the block must fit, because nothing here checks offset plus
// block size against the sample length.
void put(Bytes& sample, std::size_t offset, const Bytes& b) {
  std::copy(b.begin(), b.end(), sample.begin() + std::ptrdiff_t(offset));
}

// Byte 19 is the top byte of the little-endian check value, so flipping its low bit leaves every
// other field intact and only the check fails.
Bytes with_bad_check(std::uint64_t id) {
  Bytes b = block(id);
  b[19] ^= 1;
  return b;
}

TEST(FrameSyncTrailer, EncodedBlockHasTheWireLayout) {
  const Bytes b = block(0x0102030405060708ull);
  // Layout: magic at bytes 0 to 3, version at 4, block size at 5, two spare bytes at 6 and 7, id
  // at 8 to 15, check value at 16 to 19.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ORXF");
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 20);
  EXPECT_EQ(b[8], 0x08);  // little-endian id
  EXPECT_EQ(b[15], 0x01);
  const std::uint32_t check =
      std::uint32_t(b[16]) | std::uint32_t(b[17]) << 8 | std::uint32_t(b[18]) << 16 | std::uint32_t(b[19]) << 24;
  // The check value covers the first 16 bytes, spare bytes and id included.
  EXPECT_EQ(check, orx::fnv1a32(b.data(), 16));
  EXPECT_EQ(orx::fnv1a32(reinterpret_cast<const std::uint8_t*>("a"), 1), 0xE40C292Cu);  // published FNV-1a vector
}

TEST(FrameSyncTrailer, ParseRejectsEachBrokenField) {
  struct Case {
    const char* name;
    std::size_t index;
    std::uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"version", 4, 2},
      {"size", 5, 24},
      {"check value", 17, 0},
  };
  // Each case overwrites a single byte of a valid block and expects no id.
  for (const auto& c : cases) {
    Bytes b = block(77);
    b[c.index] = c.value;
    EXPECT_FALSE(orx::parse_frame_sync_trailer(b.data())) << c.name;
  }
  Bytes spare = block(77);
  spare[6] = 0xAA;  // the two spare bytes are covered by the check value only
  EXPECT_FALSE(orx::parse_frame_sync_trailer(spare.data()));
  // An id of 0 is rejected even with a correct check value, so 0 is never a reported id.
  EXPECT_FALSE(orx::parse_frame_sync_trailer(block(0).data()));
  EXPECT_EQ(orx::parse_frame_sync_trailer(block(77).data()), 77u);
}

TEST(FrameSyncTrailer, DepthSearch) {
  struct Placed {
    std::size_t offset;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    std::size_t length;
    std::vector<Placed> blocks;
    std::optional<std::size_t> offset;
    std::uint64_t id;
  };
  // Blocks sit on a background of 0x33 bytes. Together the cases show that the search walks even
  // offsets downward, from the highest one where a block fits, and returns the first block that
  // parses. For length 1001, 1001 − 20 = 981 rounds down to 980, so a block at 981 is never
  // tested.
  const Case cases[] = {
      {"block in the last 20 bytes", 491520, {{491500, block(9)}}, 491500, 9},
      {"block after the image", 491540, {{491520, block(10)}}, 491520, 10},
      {"highest offset wins", 1000, {{100, block(1)}, {980, block(2)}}, 980, 2},
      {"bad check value skipped", 1000, {{980, with_bad_check(5)}, {500, block(4)}}, 500, 4},
      {"id 0 skipped", 1000, {{980, block(0)}, {400, block(3)}}, 400, 3},
      {"odd length starts one byte lower", 1001, {{980, block(6)}}, 980, 6},
      {"odd offset is never tested", 1001, {{981, block(6)}}, std::nullopt, 0},
      {"block at offset 0", 20, {{0, block(11)}}, 0, 11},
      {"block at offset 0 of a longer sample", 64, {{0, block(12)}}, 0, 12},
      {"19 bytes", 19, {}, std::nullopt, 0},
      {"no block", 4096, {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Bytes sample(c.length, 0x33);
    // Blocks are written in order, so a later one would overwrite an earlier one where they
    // overlap.
    for (const auto& b : c.blocks) put(sample, b.offset, b.bytes);
    const auto found = orx::find_depth_trailer(sample.data(), sample.size());
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(found->offset, *c.offset) << c.name;
      EXPECT_EQ(found->sync_id, c.id) << c.name;
    }
  }
  // Null data finds nothing even with a nonzero length.
  EXPECT_FALSE(orx::find_depth_trailer(nullptr, 100));
}

// A minimal JPEG head: SOI, then segments; the walk never reaches entropy data, so none is needed.
struct Jpeg {
  Bytes bytes;
  // Starts with SOI, FF D8.
  Jpeg() : bytes(2, 0xFF) { bytes[1] = 0xD8; }
  Jpeg& segment(std::uint8_t marker, const Bytes& body) {
    // The big-endian length field counts its own two bytes, so a 20-byte block gives a length of
    // 22.
    const std::size_t length = body.size() + 2;
    bytes.insert(bytes.end(), {0xFF, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
  // APP0 with a 14-byte JFIF body, 18 bytes in all.
  Jpeg& app0() { return segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}); }
  Jpeg& app15(const Bytes& body) { return segment(0xEF, body); }
  Jpeg& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // An SOS segment with a 6-byte body, followed by four bytes of scan data.
  Jpeg& sos() { return segment(0xDA, {1, 1, 0, 0, 63, 0}).raw({0x12, 0x34, 0x56, 0x78}); }
  Jpeg& eoi() { return raw({0xFF, 0xD9}); }
};

// Pads with 0xEE so the block sits at the start of a longer segment body.
Bytes with_tail(Bytes b, std::size_t extra) {
  b.resize(b.size() + extra, 0xEE);
  return b;
}

TEST(FrameSyncTrailer, JpegSearch) {
  Bytes length21 = block(8);
  // Dropping the last byte leaves 19 bytes of body, too few to hold a block.
  length21.pop_back();  // 19 bytes of body: segment length 21
  struct Case {
    const char* name;
    Bytes jpeg;
    std::optional<std::uint64_t> id;
  };
  // Only APP15 segments before the start of scan count. An invalid APP15 is skipped in favour of a
  // later one. Any framing error ends the search with nothing: a segment overrunning the end, a
  // length below 2, a byte other than FF where a marker belongs, or a missing SOI.
  const Case cases[] = {
      {"right after APP0", Jpeg().app0().app15(block(42)).sos().eoi().bytes, 42},
      {"after other APPn", Jpeg().app0().segment(0xE1, Bytes(30, 1)).segment(0xE2, {}).app15(block(43)).sos().bytes,
       43},
      {"longer APP15 with the block first", Jpeg().app0().app15(with_tail(block(44), 9)).sos().bytes, 44},
      {"after the start of scan", Jpeg().app0().sos().app15(block(45)).eoi().bytes, std::nullopt},
      {"after end of image", Jpeg().app0().eoi().app15(block(46)).bytes, std::nullopt},
      {"APP15 of length 21", Jpeg().app0().app15(length21).sos().bytes, std::nullopt},
      {"invalid APP15 then a valid one", Jpeg().app0().app15(with_bad_check(1)).app15(block(47)).sos().bytes, 47},
      {"APP15 with id 0 then a valid one", Jpeg().app0().app15(block(0)).app15(block(48)).sos().bytes, 48},
      {"fill bytes before markers",
       Jpeg().raw({0xFF, 0xFF}).app0().raw({0xFF, 0xFF, 0xFF}).app15(block(49)).sos().bytes, 49},
      {"restart and TEM markers carry no length", Jpeg().raw({0xFF, 0xD0, 0xFF, 0x01}).app15(block(50)).sos().bytes,
       50},
      {"segment runs past the end", Jpeg().app0().raw({0xFF, 0xE1, 0x40, 0x00, 1, 2, 3}).bytes, std::nullopt},
      {"APP15 cut short",
       [] {
         // Drops the last byte, so the APP15's declared length runs one byte past the end of the
         // sample.
         Bytes b = Jpeg().app0().app15(block(51)).bytes;
         b.resize(b.size() - 1);
         return b;
       }(),
       std::nullopt},
      {"length below 2", Jpeg().app0().raw({0xFF, 0xE1, 0x00, 0x01, 0, 0, 0, 0}).app15(block(52)).bytes, std::nullopt},
      {"garbage where a marker belongs", Jpeg().app0().raw({0x00, 0xFF, 0xEF}).app15(block(53)).bytes, std::nullopt},
      {"no SOI", Bytes{0xFF, 0xD9, 0xFF, 0xEF}, std::nullopt},
      {"only fill bytes", Bytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orx::find_jpeg_trailer(c.jpeg.data(), c.jpeg.size()), c.id) << c.name;
  }
  // Null data finds nothing.
  EXPECT_FALSE(orx::find_jpeg_trailer(nullptr, 10));
}

TEST(FrameSyncTrailer, JpegWalkStopsAtEveryTruncation) {
  // Cutting a good sample anywhere must never find a block beyond the cut nor read past it
  // (AddressSanitizer watches the reads: each prefix lives in its own exact-size buffer).
  const Bytes full = Jpeg().app0().segment(0xE1, Bytes(40, 7)).app15(block(60)).sos().eoi().bytes;
  // SOI 2, APP0 18, APP1 44 (4 header bytes plus 40 of body), APP15 header 4, block 20: the block
  // is whole only in a prefix of 88 bytes or more.
  const std::size_t block_end = 2 + 18 + 44 + 4 + 20;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + std::ptrdiff_t(n));
    const auto id = orx::find_jpeg_trailer(prefix.data(), prefix.size());
    if (n >= block_end) {
      // From 88 bytes on, the block is found even though the SOS and EOI after it are cut away.
      EXPECT_EQ(id, 60u) << n;
    } else {
      EXPECT_FALSE(id) << n;
    }
  }
}

}  // namespace
