/*
 * Parses a ZIP archive read through a ZipSource. Open scans the archive's tail for the end record,
 * follows a ZIP64 locator when one sits right before it, and checks the central directory's
 * bounds. It then reads the directory's entries through DirectoryCursor, which buffers up to 64
 * KiB at a time and refuses to read past the directory. In each entry, 32-bit fields saturated at
 * 0xFFFFFFFF are replaced from its ZIP64 extra field, and ZipEntryMode supplies the folder flag
 * and permissions. OpenEntry checks the local header and data range, then builds a
 * ZipEntryReader::State. That state streams stored bytes or inflates deflated ones, counting
 * output and CRC-32 and verifying both when the data ends.
 */
#include "tools/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"

namespace stelvik {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

// Fixed lengths of each record before its variable-length name, extra or comment bytes.
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// The end record's comment is at most this long, so the record lies within
// the archive's last kEndSize + kMaxComment bytes.
constexpr size_t kMaxComment = 0xFFFF;

// Header ID of the ZIP64 extended information field within an entry's extra data.
constexpr uint16_t kZip64ExtraId = 0x0001;

// Read size for both the directory cursor's buffer and the compressed input of a deflated entry.
constexpr size_t kInputChunk = 64 * 1024;

constexpr uint16_t kCreatorFat = 0;
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kCreatorNtfs = 10;
constexpr uint16_t kCreatorVfat = 14;
constexpr uint16_t kCreatorMacOs = 19;

constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDir = 0040000;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDir = 0x10;

// All multi-byte ZIP fields are little-endian: the byte at p is the lowest.
uint16_t Le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4))
                                              << 32;
}

Error NotZip(std::string_view why) {
  return Error(Format("zip: not a valid zip file: %s", why), ErrorKind::kParse);
}

// Exactly out.size() bytes at `offset`.
Status ReadFull(ZipSource& source, uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A source may return fewer bytes than asked, so reading resumes at offset + done. A zero
    // count means the archive ended before the span was filled.
    ASSIGN_OR_RETURN(size_t n, source.ReadAt(offset + done, out.subspan(done)));
    if (n == 0)
      return Fail("zip: unexpected end of archive", ErrorKind::kParse);
    done += n;
  }
  return {};
}

// Sequential reads of the central directory through a buffer, never past
// its end.
class DirectoryCursor {
 public:
  DirectoryCursor(ZipSource& source, uint64_t begin, uint64_t end)
      : source_(source), next_(begin), end_(end), buffer_(kInputChunk) {}

  Status Read(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      // The buffer refills only when fully consumed. The new length is capped by the bytes left
      // before end_, so a read never crosses the directory's end.
      if (pos_ == len_) {
        // Asking for more bytes than the directory holds fails here, rather than reading the end
        // record or whatever follows it.
        if (next_ >= end_)
          return Fail(NotZip("central directory cut short"));
        len_ = static_cast<size_t>(
            std::min<uint64_t>(buffer_.size(), end_ - next_));
        pos_ = 0;
        RETURN_IF_ERROR(
            ReadFull(source_, next_, std::span(buffer_.data(), len_)));
        next_ += len_;
      }
      const size_t n = std::min(out.size() - done, len_ - pos_);
      std::memcpy(out.data() + done, buffer_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return {};
  }

 private:
  ZipSource& source_;
  uint64_t next_;
  uint64_t end_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Fills the 64-bit values that the 32-bit fields of a central directory
// entry mark as held in its ZIP64 extra field, in the order the format
// lays them out.
Status ReadZip64Extra(std::span<const uint8_t> extra,
                      ZipEntry& entry,
                      bool need_size,
                      bool need_compressed,
                      bool need_offset) {
  // Each field is a 2-byte ID, a 2-byte size and that many bytes. The walk stops when fewer than 4
  // bytes remain.
  while (extra.size() >= 4) {
    const uint16_t id = Le16(extra.data());
    const uint16_t size = Le16(extra.data() + 2);
    if (size > extra.size() - 4)
      break;  // a malformed tail; the fields before it stand
    std::span<const uint8_t> field = extra.subspan(4, size);
    extra = extra.subspan(4 + size);
    if (id != kZip64ExtraId)
      continue;
    // The ZIP64 field holds values only for the saturated fields, in the fixed order uncompressed
    // size, compressed size, offset. If only the offset is saturated, the field's first 8 bytes
    // are the offset.
    auto take = [&field](uint64_t* value) {
      if (field.size() < 8)
        return false;
      *value = Le64(field.data());
      field = field.subspan(8);
      return true;
    };
    if (need_size && take(&entry.uncompressed_size))
      need_size = false;
    if (need_compressed && take(&entry.compressed_size))
      need_compressed = false;
    if (need_offset && take(&entry.local_header_offset))
      need_offset = false;
    // Only the first ZIP64 field is read, even when it lacked a needed value.
    break;
  }
  // A saturated field with no replacement fails instead of leaving 0xFFFFFFFF as a real size or
  // offset.
  if (need_size || need_compressed || need_offset) {
    return Fail(Error(
        Format("zip: entry %q lacks its ZIP64 sizes or offset", entry.name),
        ErrorKind::kParse));
  }
  return {};
}

Result<ZipEntry> ReadCentralEntry(DirectoryCursor& cursor) {
  std::array<uint8_t, kCentralSize> h;
  RETURN_IF_ERROR(cursor.Read(h));
  if (Le32(h.data()) != kCentralSignature)
    return Fail(NotZip("bad central directory entry"));
  ZipEntry e;
  // Only the high byte of "version made by" names the creating system; the low byte is the spec
  // version.
  e.creator = static_cast<uint16_t>(Le16(h.data() + 4) >> 8);
  e.flags = Le16(h.data() + 8);
  e.method = Le16(h.data() + 10);
  e.crc32 = Le32(h.data() + 16);
  e.compressed_size = Le32(h.data() + 20);
  e.uncompressed_size = Le32(h.data() + 24);
  const uint16_t name_len = Le16(h.data() + 28);
  const uint16_t extra_len = Le16(h.data() + 30);
  const uint16_t comment_len = Le16(h.data() + 32);
  e.external_attributes = Le32(h.data() + 38);
  e.local_header_offset = Le32(h.data() + 42);

  // Name, extra and comment are read in one go. The comment is discarded, but it must be consumed
  // so the cursor lands on the next entry's header.
  std::vector<uint8_t> rest(size_t{name_len} + extra_len + comment_len);
  RETURN_IF_ERROR(cursor.Read(rest));
  e.name.assign(reinterpret_cast<const char*>(rest.data()), name_len);
  // A 32-bit field equal to this value means the real value is in the ZIP64 extra field.
  constexpr uint32_t kAll = 0xFFFFFFFF;
  RETURN_IF_ERROR(ReadZip64Extra(
      std::span<const uint8_t>(rest).subspan(name_len, extra_len), e,
      e.uncompressed_size == kAll, e.compressed_size == kAll,
      e.local_header_offset == kAll));

  ZipEntryMode(e.creator, e.external_attributes, &e.is_dir, &e.perm);
  // A trailing "/" makes a folder even when the attributes say file, or when the creator gives no
  // attributes.
  if (!e.name.empty() && e.name.back() == '/')
    e.is_dir = true;
  return e;
}

}  // namespace

Result<size_t> MemoryZipSource::ReadAt(uint64_t offset,
                                       std::span<uint8_t> out) {
  // An offset at or past the end yields 0, which ReadFull and the entry reader treat as an
  // unexpected end.
  if (offset >= bytes_.size())
    return 0;
  const size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

void ZipEntryMode(uint16_t creator,
                  uint32_t external_attributes,
                  bool* is_dir,
                  uint32_t* perm) {
  *is_dir = false;
  *perm = 0;
  switch (creator) {
    case kCreatorUnix:
    case kCreatorMacOs: {
      // The Unix st_mode sits in the high 16 bits. For example, mode 0100644 is not a folder
      // (0100000 differs from 0040000) and gives perm 0644.
      const uint32_t mode = external_attributes >> 16;
      *is_dir = (mode & kUnixTypeMask) == kUnixDir;
      *perm = mode & 0777;
      break;
    }
    case kCreatorFat:
    case kCreatorNtfs:
    case kCreatorVfat: {
      // Only the low byte holds MS-DOS attributes. For example, 0x01 (read-only file) gives 0666 &
      // ~0222 = 0444, and 0x10 gives a folder with 0777.
      const uint32_t dos = external_attributes & 0xFF;
      *is_dir = (dos & kDosDir) != 0;
      *perm = *is_dir ? 0777 : 0666;
      if (dos & kDosReadOnly)
        *perm &= ~uint32_t{0222};
      break;
    }
    default:
      break;
  }
}

Result<ZipReader> ZipReader::Open(ZipSource& source) {
  ASSIGN_OR_RETURN(const uint64_t size, source.Size());
  if (size < kEndSize)
    return Fail(NotZip("too short"));

  // The end record is the last signature whose comment fits in the file.
  const size_t tail_len =
      static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  // The whole tail that could contain the end record is read at once; shorter archives are read
  // entirely.
  const uint64_t tail_start = size - tail_len;
  std::vector<uint8_t> tail(tail_len);
  RETURN_IF_ERROR(ReadFull(source, tail_start, tail));
  // The countdown starts one past the last position where a 22-byte record fits, so the first test
  // is at tail_len - 22. The search goes back to 0, and a signature counts only if its stated
  // comment fits in the tail. With a 100-byte archive and no comment, the first test is at 78, and
  // 78 + 22 + 0 = 100 passes.
  size_t at = tail_len - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    const uint8_t* p = tail.data() + at;
    if (Le32(p) == kEndSignature && at + kEndSize + Le16(p + 20) <= tail_len) {
      found = true;
      break;
    }
  }
  if (!found)
    return Fail(NotZip("no end of central directory record"));
  const uint8_t* end = tail.data() + at;
  const uint64_t end_offset = tail_start + at;
  // Total entry count, directory size and directory offset, each possibly saturated when ZIP64 is
  // in use.
  uint64_t count = Le16(end + 10);
  uint64_t dir_size = Le32(end + 12);
  uint64_t dir_offset = Le32(end + 16);
  // The directory must end before the end record, or before the ZIP64 end record when one is
  // found.
  uint64_t dir_limit = end_offset;

  // A ZIP64 locator right before the end record points at the ZIP64 end
  // record, whose 64-bit values stand for the saturated 16- and 32-bit ones.
  if (end_offset >= kZip64LocatorSize) {
    std::array<uint8_t, kZip64LocatorSize> loc;
    RETURN_IF_ERROR(ReadFull(source, end_offset - kZip64LocatorSize, loc));
    if (Le32(loc.data()) == kZip64LocatorSignature) {
      const uint64_t record = Le64(loc.data() + 8);
      // The record must start early enough to leave its full 56 bytes before the locator. The
      // comparison is written as subtractions so nothing overflows.
      if (record > end_offset - kZip64LocatorSize ||
          end_offset - kZip64LocatorSize - record < kZip64EndSize) {
        return Fail(NotZip("bad ZIP64 locator"));
      }
      std::array<uint8_t, kZip64EndSize> z;
      RETURN_IF_ERROR(ReadFull(source, record, z));
      if (Le32(z.data()) != kZip64EndSignature)
        return Fail(NotZip("bad ZIP64 end record"));
      count = Le64(z.data() + 32);
      dir_size = Le64(z.data() + 40);
      dir_offset = Le64(z.data() + 48);
      dir_limit = record;
    }
  }
  // Checked as subtractions so that dir_offset + dir_size is never formed and cannot wrap.
  if (dir_offset > dir_limit || dir_size > dir_limit - dir_offset)
    return Fail(NotZip("central directory out of range"));
  // Each entry takes at least 46 bytes, so a 100-byte directory holds at most 2 entries. This caps
  // the loop and memory before anything is read.
  if (count > dir_size / kCentralSize)
    return Fail(NotZip("too many entries for the central directory"));

  ZipReader reader(source, size);
  DirectoryCursor cursor(source, dir_offset, dir_offset + dir_size);
  for (uint64_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(ZipEntry entry, ReadCentralEntry(cursor));
    reader.entries_.push_back(std::move(entry));
  }
  return reader;
}

struct ZipEntryReader::State {
  // inflateEnd is valid only after a successful inflateInit2, which is what sets inflating.
  ~State() {
    if (inflating)
      inflateEnd(&z);
  }

  // Called once the data has ended. It sets done, so later Reads return 0 at once without checking
  // again.
  Status Verify() {
    if (produced != entry_size) {
      return Fail(Error(Format("zip: %q holds %d bytes, its header says %d",
                               name, produced, entry_size),
                        ErrorKind::kParse));
    }
    if (crc != entry_crc) {
      return Fail(Error(Format("zip: checksum mismatch in %q", name),
                        ErrorKind::kParse));
    }
    done = true;
    return {};
  }

  // Counts bytes handed out; more than the header says fails at once, so a
  // damaged entry never runs on for long.
  Status Produced(std::span<const uint8_t> bytes) {
    // The byte count is checked before the CRC is updated, so output beyond the stated size stops
    // the read at the first chunk that crosses it.
    produced += bytes.size();
    if (produced > entry_size) {
      return Fail(Error(Format("zip: %q holds more than the %d bytes its "
                               "header says",
                               name, entry_size),
                        ErrorKind::kParse));
    }
    crc = static_cast<uint32_t>(
        crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
    return {};
  }

  // For stored entries the compressed bytes are the content, so remaining counts both.
  Result<size_t> ReadStored(std::span<uint8_t> out) {
    // An empty stored entry reaches Verify on its first Read and returns 0 when its header says
    // size 0.
    if (remaining == 0) {
      RETURN_IF_ERROR(Verify());
      return 0;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(out.size(), remaining));
    ASSIGN_OR_RETURN(size_t n, source->ReadAt(offset, out.first(want)));
    if (n == 0)
      return Fail("zip: unexpected end of archive", ErrorKind::kParse);
    offset += n;
    remaining -= n;
    RETURN_IF_ERROR(Produced(out.first(n)));
    return n;
  }

  Result<size_t> ReadDeflated(std::span<uint8_t> out) {
    if (stream_end) {
      RETURN_IF_ERROR(Verify());
      return 0;
    }
    // avail_out is a zlib uInt, so a larger span is filled only up to that maximum per call.
    const size_t room =
        std::min<size_t>(out.size(), std::numeric_limits<uInt>::max());
    for (;;) {
      // Input is refilled only once zlib has consumed all it was given, and never beyond the
      // entry's compressed size.
      if (z.avail_in == 0 && remaining > 0) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(input.size(), remaining));
        ASSIGN_OR_RETURN(size_t n,
                         source->ReadAt(offset, std::span(input.data(), want)));
        if (n == 0)
          return Fail("zip: unexpected end of archive", ErrorKind::kParse);
        offset += n;
        remaining -= n;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(room);
      const int ret = inflate(&z, Z_NO_FLUSH);
      const size_t n = room - z.avail_out;
      if (ret == Z_STREAM_END) {
        stream_end = true;
      } else if (ret == Z_BUF_ERROR && z.avail_in == 0 && remaining == 0) {
        return Fail(Error(Format("zip: deflate data of %q cut short", name),
                          ErrorKind::kParse));
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return Fail(Error(Format("zip: damaged deflate data in %q", name),
                          ErrorKind::kParse));
      }
      RETURN_IF_ERROR(Produced(out.first(n)));
      // Returns as soon as any bytes came out. The loop repeats only when inflate produced
      // nothing, for example while it still needs input.
      if (n > 0)
        return n;
      // Stream end with no new output verifies in the same call, so the caller sees 0 right away.
      if (stream_end) {
        RETURN_IF_ERROR(Verify());
        return 0;
      }
    }
  }

  ZipSource* source = nullptr;
  std::string name;
  uint16_t method = 0;
  uint64_t offset = 0;     // of the next compressed byte
  uint64_t remaining = 0;  // compressed bytes not yet read
  uint64_t entry_size = 0;
  uint32_t entry_crc = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool done = false;
  // zlib's state points back at its stream, so the stream never moves:
  // it lives here, behind the reader's pointer.
  z_stream z{};
  bool inflating = false;
  bool stream_end = false;
  // Compressed input buffer; sized only for deflated entries.
  std::vector<uint8_t> input;
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
// Moves only transfer the pointer to State, so the z_stream inside it keeps its address.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<size_t> ZipEntryReader::Read(std::span<uint8_t> out) {
  State& s = *state_;
  // An empty out also returns 0, without touching the stream.
  if (s.done || out.empty())
    return 0;
  return s.method == kZipStored ? s.ReadStored(out) : s.ReadDeflated(out);
}

Result<ZipEntryReader> ZipReader::OpenEntry(const ZipEntry& entry) const {
  // Bit 0 of the general purpose flags marks encryption.
  if (entry.encrypted())
    return Fail(Format("zip: %q is encrypted", entry.name));
  if (entry.method != kZipStored && entry.method != kZipDeflated) {
    return Fail(Format("zip: %q uses unsupported compression method %d",
                       entry.name, entry.method));
  }
  std::array<uint8_t, kLocalSize> h;
  // Written as a subtraction so that offset + 30 cannot wrap.
  if (entry.local_header_offset > size_ ||
      size_ - entry.local_header_offset < kLocalSize) {
    return Fail(
        Error(Format("zip: local header of %q out of range", entry.name),
              ErrorKind::kParse));
  }
  RETURN_IF_ERROR(ReadFull(*source_, entry.local_header_offset, h));
  if (Le32(h.data()) != kLocalSignature) {
    return Fail(Error(Format("zip: bad local header for %q", entry.name),
                      ErrorKind::kParse));
  }
  // The local header's own name and extra lengths (at 26 and 28) set where the data starts. They
  // may differ from the central directory's lengths.
  const uint64_t data = entry.local_header_offset + kLocalSize +
                        Le16(h.data() + 26) + Le16(h.data() + 28);
  // The compressed data must lie wholly within the archive; the test is again written as a
  // subtraction to avoid wrapping.
  if (data > size_ || entry.compressed_size > size_ - data) {
    return Fail(Error(Format("zip: data of %q out of range", entry.name),
                      ErrorKind::kParse));
  }

  auto state = std::make_unique<ZipEntryReader::State>();
  state->source = source_;
  state->name = entry.name;
  state->method = entry.method;
  state->offset = data;
  state->remaining = entry.compressed_size;
  state->entry_size = entry.uncompressed_size;
  state->entry_crc = entry.crc32;
  // crc32 with a null buffer returns the initial CRC value, which Produced then extends chunk by
  // chunk.
  state->crc = static_cast<uint32_t>(crc32(0, Z_NULL, 0));
  // Some writers store an empty file as "deflated" with no data at all.
  if (entry.method == kZipDeflated && entry.compressed_size == 0)
    state->method = kZipStored;
  if (state->method == kZipDeflated) {
    state->input.resize(kInputChunk);
    // Negative window bits: raw deflate data, no zlib header or trailer.
    if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK)
      return Fail("zip: cannot start inflating");
    state->inflating = true;
  }
  return ZipEntryReader(std::move(state));
}

}  // namespace stelvik
