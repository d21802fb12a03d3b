/*
 * Checks ZipWriter by writing archives through a sink that appends to a string, then reading them
 * back or inspecting their bytes. Build is the shared path: it adds every item with one timestamp,
 * finishes, and returns the bytes. ZipReader over a MemoryZipSource then recovers names, sizes and
 * contents. Other tests pin the DOS date and time fields in the first local header, show that a
 * failed sink write stops all later output, and show which names and calls Add refuses.
 */
#include "tools/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zip.h"

namespace stelvik {
namespace {

struct Item {
  std::string name;
  std::string data;
};

// Text that deflate shrinks, and bytes that it cannot.
std::string Repeated(size_t n) {
  std::string s;
  while (s.size() < n)
    s += "2026-12-17 INFO Connected to the web service\r\n";
  s.resize(n);
  return s;
}

// A fixed seed and three xor-shift steps give the same incompressible bytes on every run, so a
// failure repeats exactly.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Build(const std::vector<Item>& items, ZipTime time = {}) {
  std::string archive;
  // The sink never fails here, so any failed Add or Finish comes from the writer itself.
  ZipWriter writer([&archive](std::string_view bytes) -> Status {
    archive += bytes;
    return {};
  });
  for (const Item& item : items)
    EXPECT_TRUE(writer.Add(item.name, item.data, time));
  EXPECT_TRUE(writer.Finish());
  return archive;
}

TEST(ZipWriterTest, ReaderGetsBackEveryEntry) {
  const std::vector<Item> items = {
      {"status.json", "{\"status\":\"unavailable\"}"},
      {"empty.txt", ""},
      {"logs/log.txt", Repeated(3 << 20)},
      {"noise.bin", Noise(70000)},
      {"registr\xc3\xa9.txt", std::string("a\0b\r\n", 5)},
  };
  const std::string archive = Build(items, {2026, 12, 17, 17, 45, 31});
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_EQ(reader->entries().size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const ZipEntry& entry = reader->entries()[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, items[i].name);
    // Every entry must be stored deflated, the empty one and the noise included.
    EXPECT_EQ(entry.method, kZipDeflated);
    EXPECT_FALSE(entry.is_dir);
    EXPECT_EQ(entry.uncompressed_size, items[i].data.size());
    Result<ZipEntryReader> content = reader->OpenEntry(entry);
    ASSERT_TRUE(content) << content.error().Text();
    std::string got;
    std::vector<uint8_t> piece(65536);
    // Reads in 64 KiB pieces until Read returns zero, so the 3 MiB log and the 70000-byte noise
    // each take several reads.
    for (;;) {
      Result<size_t> n = content->Read(piece);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0)
        break;
      got.append(reinterpret_cast<const char*>(piece.data()), *n);
    }
    EXPECT_EQ(got, items[i].data);
  }
  // Repetitive logs shrink.
  EXPECT_LT(archive.size(), size_t{1} << 20);
}

TEST(ZipWriterTest, KeepsTheTimeInDosForm) {
  struct Case {
    ZipTime time;
    uint16_t date, clock;
  };
  // Seconds are kept halved, so 31 becomes 15 and 6 becomes 3. The 1970 time comes out as
  // 1980-01-01 00:00:00, and 2200 is held at year field 127, the largest value seven bits hold.
  const Case cases[] = {
      {{2026, 12, 17, 17, 45, 31},
       ((2026 - 1980) << 9) | (12 << 5) | 17,
       (17 << 11) | (45 << 5) | 15},
      {{1970, 1, 1, 0, 0, 0}, (0 << 9) | (1 << 5) | 1, 0},
      {{2200, 6, 2, 3, 4, 6},
       (127 << 9) | (6 << 5) | 2,
       (3 << 11) | (4 << 5) | 3},
  };
  for (const Case& c : cases) {
    const std::string archive = Build({{"a.txt", "x"}}, c.time);
    // The local header's time and date follow its signature, version,
    // flags and method.
    const auto at = [&archive](size_t i) {
      // Reads a little-endian 16-bit field. Four signature bytes plus two each for version, flags
      // and method put the time at offset 10 and the date at 12.
      return static_cast<uint16_t>(static_cast<uint8_t>(archive[i]) |
                                   static_cast<uint8_t>(archive[i + 1]) << 8);
    };
    EXPECT_EQ(at(10), c.clock) << c.time.year;
    EXPECT_EQ(at(12), c.date) << c.time.year;
  }
}

TEST(ZipWriterTest, SinkFailureEndsTheArchive) {
  int calls = 0;
  ZipWriter writer([&calls](std::string_view) -> Status {
    ++calls;
    return Fail("disk full");
  });
  Status first = writer.Add("a.txt", "x", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "disk full");
  EXPECT_FALSE(writer.Add("b.txt", "y", {}));
  EXPECT_FALSE(writer.Finish());
  // One call only: after the first failure the writer stops calling the sink, and the later Add
  // and Finish fail at once.
  EXPECT_EQ(calls, 1);
}

TEST(ZipWriterTest, RefusesWhatTheFormatCannotHold) {
  ZipWriter writer([](std::string_view) -> Status { return {}; });
  EXPECT_FALSE(writer.Add("", "x", {}));
  // A 70000-byte name is longer than the 65535 bytes a 16-bit length field can count.
  EXPECT_FALSE(writer.Add(std::string(70000, 'n'), "x", {}));
  // Refused names leave the writer usable, unlike a sink failure; only Finish closes it to later
  // Add calls.
  ASSERT_TRUE(writer.Finish());
  EXPECT_FALSE(writer.Add("late.txt", "x", {}));
}

}  // namespace
}  // namespace stelvik
