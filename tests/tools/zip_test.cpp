/*
 * Tests the ZIP reader, the checks on entry paths, and extraction, all on archives built in memory
 * by the test's zip builder. ReadAll opens an archive and reads every entry through ReadEntry,
 * returning the first error prefixed "open: " or "read: ", so the damage tests can say at which
 * stage an archive must be refused. The mode and path tests call ZipEntryMode and EntryPathParts
 * directly. The extraction tests hand a ZipReader to ExtractArchive together with MemoryTarget,
 * which logs each folder and file request and keeps the bytes written.
 */
#include "tools/zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/extract.h"
#include "zip_builder.h"

namespace stelvik {
namespace {

using namespace std::string_view_literals;

using testing_zip::BuildZip;
using testing_zip::Crc;
using testing_zip::Deflate;
using testing_zip::ImageSource;
using testing_zip::Options;
using testing_zip::TestEntry;
using testing_zip::Writer;

// Text that deflate shrinks, with some variety.
std::string Sample(size_t n, char seed = 'a') {
  // Appends a letter cycling through seven from seed, then the decimal square of the index, until
  // n bytes exist, then cuts to n. For example, Sample(6) is "a0b1c4".
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += static_cast<char>(seed + i % 7);
    s += std::to_string(i * i);
  }
  s.resize(n);
  return s;
}

// The whole content of an entry, read in pieces of `piece` bytes.
Result<std::string> ReadEntry(const ZipReader& reader,
                              const ZipEntry& entry,
                              size_t piece = 4096) {
  // An error from OpenEntry or Read is returned as it is. Each Read fills at most piece bytes, and
  // 0 marks the end of the entry.
  ASSIGN_OR_RETURN(ZipEntryReader content, reader.OpenEntry(entry));
  std::string out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, content.Read(buffer));
    if (n == 0)
      return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

// Reads every entry; the first failure's text, or "" when all are good.
std::string ReadAll(std::string_view archive) {
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  // The prefix tells an open failure from a read failure, and "" means every entry was read to its
  // end.
  if (!reader)
    return "open: " + reader.error().Text();
  for (const ZipEntry& e : reader->entries()) {
    Result<std::string> content = ReadEntry(*reader, e);
    if (!content)
      return "read: " + content.error().Text();
  }
  return "";
}

// The entries cover both methods, empty data with each, and a folder whose Unix mode is in the
// high 16 bits of its external attributes. They must come back in the order given, with name,
// method and size intact.
TEST(ZipTest, ReadsStoredAndDeflatedEntriesInDirectoryOrder) {
  const std::vector<TestEntry> entries = {
      {.name = "a.txt", .data = Sample(100000), .method = kZipDeflated},
      {.name = "b.bin", .data = Sample(70000, 'k'), .method = kZipStored},
      {.name = "empty-deflated", .data = "", .method = kZipDeflated},
      {.name = "empty-stored", .data = "", .method = kZipStored},
      {.name = "dir/",
       .data = "",
       .method = kZipStored,
       .external = 040755u << 16},
      {.name = "dir/sub/c.txt", .data = "hello", .method = kZipDeflated},
  };
  const std::string archive = BuildZip(entries);
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_EQ(reader->entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = reader->entries()[i];
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.method, entries[i].method);
    EXPECT_EQ(e.uncompressed_size, entries[i].data.size());
    // Odd piece sizes cross every internal boundary.
    for (size_t piece : {1, 7, 4096, 65536 * 3}) {
      Result<std::string> content = ReadEntry(*reader, e, piece);
      ASSERT_TRUE(content) << e.name << ": " << content.error().Text();
      EXPECT_EQ(*content, entries[i].data) << e.name << " piece " << piece;
    }
  }
}

TEST(ZipTest, FindsTheEndRecordPastACommentThatHoldsItsSignature) {
  // A comment with an end-record signature whose comment would overrun the
  // file: the real record is the one before it.
  std::string comment = "PK\x05\x06";
  comment += std::string(16, '\0') + "\xFF\xFF" + " trailing words";
  const std::string archive =
      BuildZip({{.name = "x", .data = "content"}}, Options{.comment = comment});
  // Reading every entry must also succeed, not just opening.
  EXPECT_EQ(ReadAll(archive), "");
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entries().size(), 1u);
}

// Both entries and the end record use ZIP64 forms even though every value fits in 32 bits, and the
// reader must take sizes from those forms.
TEST(ZipTest, ReadsZip64RecordsForSmallEntries) {
  const std::string archive = BuildZip(
      {{.name = "a", .data = Sample(5000), .zip64 = true},
       {.name = "b", .data = "bee", .method = kZipStored, .zip64 = true}},
      Options{.zip64_end = true});
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_EQ(reader->entries().size(), 2u);
  EXPECT_EQ(reader->entries()[0].uncompressed_size, 5000u);
  EXPECT_EQ(*ReadEntry(*reader, reader->entries()[0]), Sample(5000));
  EXPECT_EQ(*ReadEntry(*reader, reader->entries()[1]), "bee");
}

TEST(ZipTest, ReadsSizesAndOffsetsPastFourGibibytes) {
  // A stored entry of 4 GiB and a bit (zeros, never held in memory), then
  // a small entry whose local header lies past 4 GiB.
  const uint64_t big = (uint64_t{1} << 32) + 1000;
  // big is 4,294,968,296 bytes, 1000 past 2^32, so its size fits no 32-bit field.
  Writer w;
  w.Add({.name = "big",
         .data = "head",
         .method = kZipStored,
         .zero_bytes = big - 4});
  w.Add({.name = "after", .data = Sample(3000)});
  const testing_zip::Image image = w.Finish();
  ImageSource source(image);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader) << reader.error().Text();
  ASSERT_EQ(reader->entries().size(), 2u);
  const ZipEntry& first = reader->entries()[0];
  const ZipEntry& second = reader->entries()[1];
  EXPECT_EQ(first.uncompressed_size, big);
  EXPECT_EQ(first.compressed_size, big);
  // The second entry's header lies beyond 2^32, so the reader can reach it only through a 64-bit
  // offset.
  EXPECT_GT(second.local_header_offset, uint64_t{1} << 32);
  EXPECT_EQ(*ReadEntry(*reader, second), Sample(3000));

  // The whole big entry, counted rather than kept: its size and CRC-32 are
  // checked past the 32-bit range.
  Result<ZipEntryReader> content = reader->OpenEntry(first);
  ASSERT_TRUE(content);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t total = 0;
  std::string head;
  for (;;) {
    Result<size_t> n = content->Read(buffer);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0)
      break;
    // Only the first piece is kept, and its first four bytes must be the stored "head".
    if (total == 0)
      head.assign(reinterpret_cast<const char*>(buffer.data()), 4);
    total += *n;
  }
  EXPECT_EQ(total, big);
  EXPECT_EQ(head, "head");
}

// For each broken entry, Open must succeed and reading must fail. The cases cover a CRC or size
// off from the data, damaged or cut deflate data, methods the reader does not handle, and flag bit
// 0, which marks an entry as encrypted.
TEST(ZipTest, RefusesDamagedArchivesAndEntries) {
  const std::string text = Sample(20000);
  std::string garbage = Deflate(text);
  // Flipping two bytes in the middle damages the deflate data without changing its length.
  garbage[garbage.size() / 2] ^= 0x55;
  garbage[garbage.size() / 2 + 1] ^= 0x33;
  struct Case {
    const char* what;
    TestEntry entry;
    const char* stage;  // where it must fail: "open" or "read"
  };
  const Case cases[] = {
      {"stored CRC",
       {.name = "f", .data = text, .method = kZipStored, .crc = Crc(text) ^ 1},
       "read"},
      {"deflated CRC",
       {.name = "f", .data = text, .crc = Crc(text) ^ 0x100},
       "read"},
      {"stored size too large",
       {.name = "f",
        .data = text,
        .method = kZipStored,
        .size = text.size() + 1},
       "read"},
      {"deflated size too large",
       {.name = "f", .data = text, .size = text.size() + 1},
       "read"},
      {"deflated size too small",
       {.name = "f", .data = text, .size = text.size() - 1},
       "read"},
      {"stored size too small",
       {.name = "f",
        .data = text,
        .method = kZipStored,
        .size = text.size() - 1},
       "read"},
      {"damaged deflate data",
       {.name = "f", .data = text, .raw = garbage},
       "read"},
      {"deflate data cut short",
       {.name = "f", .data = text, .raw = Deflate(text).substr(0, 100)},
       "read"},
      {"bzip2", {.name = "f", .data = text, .method = 12}, "read"},
      {"AES", {.name = "f", .data = text, .method = 99}, "read"},
      {"encrypted", {.name = "f", .data = text, .flags = 1}, "read"},
  };
  for (const Case& c : cases) {
    // Each case is a one-entry archive, and its result must start with the expected stage's
    // prefix.
    const std::string result = ReadAll(BuildZip({c.entry}));
    EXPECT_TRUE(result.starts_with(std::string(c.stage) + ": "))
        << c.what << " gave \"" << result << "\"";
  }
  // Sanity: the same entries without the fault read well.
  EXPECT_EQ(ReadAll(BuildZip({{.name = "f", .data = text}})), "");
  EXPECT_EQ(
      ReadAll(BuildZip({{.name = "f", .data = text, .method = kZipStored}})),
      "");
}

// Every cut, from 0 bytes to one byte short of the whole, must fail at open or on reading and
// never pass as a complete archive.
TEST(ZipTest, RefusesEveryTruncation) {
  const std::string archive = BuildZip(
      {{.name = "a", .data = Sample(3000)}, {.name = "b", .data = "bee"}});
  ASSERT_EQ(ReadAll(archive), "");
  for (size_t cut = 0; cut < archive.size(); ++cut) {
    EXPECT_NE(ReadAll(archive.substr(0, cut)), "") << "cut at " << cut;
  }
}

// Each case changes a few bytes of a valid one-entry archive. Numbers are stored little-endian, so
// "\xF0\x00\x00\x00" is 240 and "\x09\x00" is 9, both beyond what this small archive holds.
TEST(ZipTest, RefusesBrokenDirectories) {
  const std::string good = BuildZip({{.name = "a", .data = "x"}});
  // With no archive comment, the end record is the last 22 bytes: the entry count is at +10, the
  // directory size at +12 and the directory offset at +16.
  const size_t end = good.size() - 22;
  auto patched = [&](size_t at, std::string_view bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The first local header starts at offset 0, so patching there breaks the local signature.
  const std::string local_at_offset_0 = good.substr(0, 4);
  ASSERT_EQ(local_at_offset_0, "PK\x03\x04");
  // In the central header, +24 is the compressed size and +42 the local header offset. 0xFFFFFFFF
  // in a size field calls for a ZIP64 value that this entry does not carry.
  const size_t central = good.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"directory offset past the end",
       patched(end + 16, "\xF0\x00\x00\x00"sv)},
      {"directory size past the end", patched(end + 12, "\xF0\x00\x00\x00"sv)},
      {"more entries than fit", patched(end + 10, "\x09\x00"sv)},
      {"bad central signature", patched(central, "PK\x01\x09"sv)},
      {"bad local signature", patched(0, "PK\x09\x09"sv)},
      {"local header offset past the end",
       patched(central + 42, "\x00\x10\x00\x00"sv)},
      {"ZIP64 sizes missing", patched(central + 24, "\xFF\xFF\xFF\xFF"sv)},
      {"not a zip at all", std::string(100, 'z')},
  };
  for (const auto& c : cases)
    EXPECT_NE(ReadAll(c.archive), "") << c.what;
}

// Creators 3 and 19 take the mode from the high 16 bits, keeping only the permission bits (04755
// gives 0755) and the folder type. Creators 0, 10 and 14 use the low DOS bits, where 0x10 makes a
// folder and 0x01 removes the write bits, so 0x11 gives a folder with 0555. Creators 6 and 11 give
// 0 and no folder.
TEST(ZipTest, ModesFollowTheCreatingSystem) {
  const struct {
    uint16_t creator;
    uint32_t external;
    bool is_dir;
    uint32_t perm;
  } cases[] = {
      {3, 0100644u << 16, false, 0644},
      {3, 0100755u << 16, false, 0755},
      {3, 0100444u << 16, false, 0444},
      {3, 040700u << 16, true, 0700},
      {3, 0120777u << 16, false, 0777},  // a link: a plain file here
      {3, 0104755u << 16, false, 0755},  // set-user-id is not kept
      {19, 0100600u << 16, false, 0600},
      {19, 040755u << 16, true, 0755},
      {0, 0x20, false, 0666},
      {0, 0x21, false, 0444},
      {0, 0x10, true, 0777},
      {0, 0x11, true, 0555},
      {10, 0x01, false, 0444},
      {10, 0x10, true, 0777},
      {14, 0x00, false, 0666},
      {14, 0x01 | (0100777u << 16), false, 0444},  // Unix bits ignored
      {3, 0x10, false, 0},                         // DOS bits ignored for Unix
      {6, 0x10 | (040755u << 16), false, 0},       // HPFS: no bits
      {11, 0x00, false, 0},                        // MVS
  };
  for (const auto& c : cases) {
    // The outputs start at values no case expects, the opposite folder flag and 01000, so a call
    // that left either unset would fail.
    bool is_dir = !c.is_dir;
    uint32_t perm = 01000;
    ZipEntryMode(c.creator, c.external, &is_dir, &perm);
    EXPECT_EQ(is_dir, c.is_dir) << c.creator << " " << std::oct << c.external;
    EXPECT_EQ(perm, c.perm) << c.creator << " " << std::oct << c.external;
  }

  // Through the directory, and a name ending in "/" is a folder whatever
  // the attributes say.
  const std::string archive = BuildZip(
      {{.name = "ro.txt", .data = "r", .creator = 0, .external = 1},
       {.name = "plain/", .data = "", .creator = 3, .external = 0100644u << 16},
       {.name = "other", .data = "o", .creator = 7, .external = 0}});
  // A name ending in "/" becomes a folder even though its Unix mode says regular file, and that
  // mode's 0644 is still kept. Creator 7 gives perm 0 through the reader too.
  MemoryZipSource source(archive);
  Result<ZipReader> reader = ZipReader::Open(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->entries()[0].perm, 0444u);
  EXPECT_FALSE(reader->entries()[0].is_dir);
  EXPECT_TRUE(reader->entries()[1].is_dir);
  EXPECT_EQ(reader->entries()[1].perm, 0644u);
  EXPECT_FALSE(reader->entries()[2].is_dir);
  EXPECT_EQ(reader->entries()[2].perm, 0u);
}

// Joins the parts with backslashes, or gives "refused" for an error, so each case reads as one
// string.
std::string Joined(const Result<std::vector<std::string>>& parts) {
  if (!parts)
    return "refused";
  std::string out;
  for (const std::string& p : *parts)
    out += (out.empty() ? "" : "\\") + p;
  return out;
}

// Both slashes separate parts. Empty and "." parts drop out, and ".." removes the previous part,
// but climbing above the top, an empty result, and absolute, drive or UNC forms are refused. A
// part removed by a later ".." still has to pass the checks. Device names are refused alone, with
// an extension or with a space before the extension, but not as mere prefixes. Colons, control
// characters and a trailing dot or space are refused as well.
TEST(EntryPathTest, ContainsEveryTargetInTheFolder) {
  const struct {
    std::string_view name;
    std::string_view want;  // the relative path, or "refused"
  } cases[] = {
      {"a.txt", "a.txt"},
      {"dir/sub/file.bin", "dir\\sub\\file.bin"},
      {"dir\\sub\\file.bin", "dir\\sub\\file.bin"},
      {"dir/", "dir"},
      {"./a//b/./c", "a\\b\\c"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {".hidden", ".hidden"},
      {"x..y", "x..y"},
      {"con.txt.d/../ok", "refused"},  // every part is checked
      {"CONSOLE", "CONSOLE"},
      {"COM10", "COM10"},
      {"LPT", "LPT"},
      {"nul-device", "nul-device"},
      {"auxiliary.txt", "auxiliary.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
      // Climbing out, absolute names, drives, volumes.
      {"..", "refused"},
      {"../evil.txt", "refused"},
      {"a/../../evil.txt", "refused"},
      {"..\\evil.txt", "refused"},
      {"a\\..\\..\\evil.txt", "refused"},
      {"/etc/passwd", "refused"},
      {"\\Windows\\evil.dll", "refused"},
      {"C:/Windows/evil.dll", "refused"},
      {"C:evil.txt", "refused"},
      {"c:\\evil.txt", "refused"},
      {"\\\\server\\share\\evil.txt", "refused"},
      {"//server/share/evil.txt", "refused"},
      {"\\\\?\\C:\\evil.txt", "refused"},
      {"\\\\.\\PhysicalDrive0", "refused"},
      {"", "refused"},
      {".", "refused"},
      {"./", "refused"},
      {"a/..", "refused"},
      // Names Windows turns into something else than a file here.
      {"NUL", "refused"},
      {"nul", "refused"},
      {"aux.txt", "refused"},
      {"dir/Con", "refused"},
      {"prn.tar.gz", "refused"},
      {"COM1", "refused"},
      {"com9.log", "refused"},
      {"COM0", "refused"},
      {"lpt1", "refused"},
      {"LPT9.txt", "refused"},
      {"NUL .txt", "refused"},
      {"CONIN$", "refused"},
      {"conout$.x", "refused"},
      {"COM\xC2\xB9", "refused"},
      {"lpt\xC2\xB3.txt", "refused"},
      {"file.txt:stream", "refused"},
      {"file.txt::$DATA", "refused"},
      {"dir/a:b", "refused"},
      {"trailing.", "refused"},
      {"trailing ", "refused"},
      {"dir./file", "refused"},
      {"dir /file", "refused"},
      {"...", "refused"},
      {std::string_view("a\0b", 3), "refused"},
      {"tab\there", "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(EntryPathParts(c.name)), c.want) << "\"" << c.name << "\"";
  }
  // The error text quotes the entry name as it was given.
  Result<std::vector<std::string>> refused = EntryPathParts("../evil.txt");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("\"../evil.txt\""), std::string::npos)
      << refused.error().Text();
}

// Records what an extraction does, in memory.
class MemoryTarget final : public ExtractTarget {
 public:
  // Shared between the map and the File handed out, so the data and the closed flag can still be
  // read after the extractor drops the file.
  struct FileState {
    std::string data;
    uint32_t perm = 0;
    bool closed = false;
  };

  // Each request is logged, with the mode in decimal, before the check, so a failing request
  // appears in the log too; only the path in fail_dir fails.
  Status CreateDirs(const std::string& path, uint32_t perm) override {
    log.push_back("mkdir " + path + " " + std::to_string(perm));
    if (path == fail_dir)
      return Fail("no folder for you");
    return {};
  }

  Result<std::unique_ptr<ExtractFile>> OpenFileForWriting(
      const std::string& path,
      uint32_t perm) override {
    log.push_back("open " + path + " " + std::to_string(perm));
    if (path == fail_open)
      return Fail("no file for you");
    auto state = std::make_shared<FileState>();
    state->perm = perm;
    // A second open of the same path replaces the map entry, so only the last file written there
    // can be inspected.
    files[path] = state;
    return std::make_unique<File>(state);
  }

  std::vector<std::string> log;
  std::map<std::string, std::shared_ptr<FileState>> files;
  std::string fail_dir;
  std::string fail_open;

 private:
  class File final : public ExtractFile {
   public:
    explicit File(std::shared_ptr<FileState> s) : s_(std::move(s)) {}
    Status Write(std::span<const uint8_t> b) override {
      s_->data.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
    Status Close() override {
      s_->closed = true;
      return {};
    }

   private:
    std::shared_ptr<FileState> s_;
  };
};

// Extracts below the root T:\out, which exists only as text in MemoryTarget's log and map.
Status ExtractInMemory(const std::string& archive, MemoryTarget& target) {
  MemoryZipSource source(archive);
  ASSIGN_OR_RETURN(ZipReader reader, ZipReader::Open(source));
  return ExtractArchive(reader, "T:\\out", target);
}

// A folder entry gets its own mode (0750), while each file first asks for its parent folder with
// 0700 and then opens with its own mode. ro.txt from creator 0 with DOS bit 0x01 opens 0444, then
// its duplicate opens again with 0644. The log shows modes in decimal, and std::to_string builds
// the expected lines the same way.
TEST(ExtractTest, UnpacksFoldersAndFilesWithTheirModes) {
  MemoryTarget target;
  const std::string big = Sample(200000);
  Status s = ExtractInMemory(
      BuildZip(
          {{.name = "tree/", .data = "", .external = 040750u << 16},
           {.name = "tree/run.sh", .data = "#!", .external = 0100755u << 16},
           {.name = "deep/er/big.bin", .data = big},
           {.name = "ro.txt", .data = "r", .creator = 0, .external = 0x01},
           {.name = "ro.txt", .data = "second", .external = 0100644u << 16}}),
      target);
  ASSERT_TRUE(s) << s.error().Text();
  const std::vector<std::string> want = {
      "mkdir T:\\out\\tree " + std::to_string(0750),
      "mkdir T:\\out\\tree " + std::to_string(0700),
      "open T:\\out\\tree\\run.sh " + std::to_string(0755),
      "mkdir T:\\out\\deep\\er " + std::to_string(0700),
      "open T:\\out\\deep\\er\\big.bin " + std::to_string(0644),
      "mkdir T:\\out " + std::to_string(0700),
      "open T:\\out\\ro.txt " + std::to_string(0444),
      "mkdir T:\\out " + std::to_string(0700),
      "open T:\\out\\ro.txt " + std::to_string(0644),
  };
  EXPECT_EQ(target.log, want);
  EXPECT_EQ(target.files["T:\\out\\deep\\er\\big.bin"]->data, big);
  // The later duplicate's data replaced the earlier one's.
  EXPECT_EQ(target.files["T:\\out\\ro.txt"]->data, "second");
  for (const auto& [path, file] : target.files)
    EXPECT_TRUE(file->closed) << path;
}

// Each case causes one failure: a refused name, a folder or open that MemoryTarget fails, or an
// entry the reader refuses. The message must start with the stage's prefix and then the cause, as
// in the size case, where the header says 5005 but the data holds 5000 bytes. Every file opened
// must be closed.
TEST(ExtractTest, EachFailureHasItsMessageAndClosesTheFile) {
  const std::string text = Sample(5000);
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    std::string fail_dir, fail_open;
    std::string_view prefix;
  } cases[] = {
      {"climbs out",
       {{.name = "ok", .data = "1"}, {.name = "../x", .data = "2"}},
       "",
       "",
       "failed to extract file: entry \"../x\" climbs out"},
      {"absolute",
       {{.name = "/x", .data = "2"}},
       "",
       "",
       "failed to extract file: entry \"/x\" has an absolute path"},
      {"device",
       {{.name = "a/AUX", .data = "2"}},
       "",
       "",
       "failed to extract file: entry \"a/AUX\" names a reserved device"},
      {"folder",
       {{.name = "d/", .data = ""}},
       "T:\\out\\d",
       "",
       "failed to create directory: no folder for you"},
      {"parent",
       {{.name = "d/f", .data = "1"}},
       "T:\\out\\d",
       "",
       "failed to create parent directory: no folder for you"},
      {"open",
       {{.name = "f", .data = "1"}},
       "",
       "T:\\out\\f",
       "failed to open file for writing: no file for you"},
      {"method",
       {{.name = "f", .data = "1", .method = 14}},
       "",
       "",
       "failed to open file in zip: zip: \"f\" uses unsupported compression "
       "method 14"},
      {"encrypted",
       {{.name = "f", .data = "1", .flags = 1}},
       "",
       "",
       "failed to open file in zip: zip: \"f\" is encrypted"},
      {"CRC",
       {{.name = "f", .data = text, .crc = Crc(text) + 1}},
       "",
       "",
       "failed to extract file: zip: checksum mismatch in \"f\""},
      {"size",
       {{.name = "f", .data = text, .size = text.size() + 5}},
       "",
       "",
       "failed to extract file: zip: \"f\" holds 5000 bytes, its header says "
       "5005"},
  };
  for (const auto& c : cases) {
    MemoryTarget target;
    target.fail_dir = c.fail_dir;
    target.fail_open = c.fail_open;
    Status s = ExtractInMemory(BuildZip(c.entries), target);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().Text().starts_with(c.prefix))
        << c.what << ": " << s.error().Text();
    for (const auto& [path, file] : target.files)
      EXPECT_TRUE(file->closed) << c.what << ": " << path;
    // Nothing is written for a refused entry.
    if (std::string_view(c.prefix).find("entry") != std::string_view::npos) {
      // In the refused-entry cases no log line may contain x or AUX. The "ok" entry before ../x is
      // still written, and its lines contain neither.
      for (const std::string& line : target.log) {
        EXPECT_EQ(line.find("x"), std::string::npos) << line;
        EXPECT_EQ(line.find("AUX"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
}  // namespace stelvik
