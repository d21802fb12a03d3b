/*
 * Builds a ZIP archive in one pass through a byte sink. Each Add deflates its whole data in
 * memory, emits a local header and the packed data, and keeps the fields the central directory
 * needs. Finish writes the directory and the end record from those kept fields. All sizes and
 * offsets are 32-bit and counts are 16-bit, so each step refuses to grow past 0xFFFFFFFF bytes or
 * 65535 entries. The first sink failure is kept, and every later Emit returns it.
 */
#include "tools/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace stelvik {
namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kVersion = 20;  // 2.0: deflate
constexpr uint16_t kUtf8Names = 1 << 11;
constexpr uint16_t kDeflated = 8;

// Fields are written little-endian, low byte first.
void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// Seven bits hold the year as an offset from 1980, so it is clamped to 1980..2107. Month and day
// are clamped into their 4- and 5-bit fields.
uint16_t DosDate(const ZipTime& t) {
  const int year = std::clamp(t.year, 1980, 2107);
  return static_cast<uint16_t>(((year - 1980) << 9) |
                               (std::clamp(t.month, 1, 12) << 5) |
                               std::clamp(t.day, 1, 31));
}

// MS-DOS time keeps seconds in 2-second steps, so 59 is stored as 29.
uint16_t DosTime(const ZipTime& t) {
  return static_cast<uint16_t>((std::clamp(t.hour, 0, 23) << 11) |
                               (std::clamp(t.minute, 0, 59) << 5) |
                               (std::clamp(t.second, 0, 59) / 2));
}

// Raw deflate (no zlib header), as ZIP stores it.
Result<std::string> Deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("deflate: cannot start");
  }
  // deflateBound gives an output size large enough for the whole input, so one Z_FINISH call can
  // finish. The string is then trimmed to total_out.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // zlib's API
  // avail_in is a zlib uInt; Add refuses data above the 32-bit maximum before calling.
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return Fail("deflate: did not finish");
  return out;
}

}  // namespace

Status ZipWriter::Emit(std::string_view bytes) {
  // After a failure nothing more reaches the sink, and offset_ stops advancing.
  if (!failed_)
    return failed_;
  if (auto s = sink_(bytes); !s) {
    failed_ = s;
    return s;
  }
  // offset_ counts every byte emitted, so it is the offset at which the next local header starts.
  offset_ += bytes.size();
  return {};
}

Status ZipWriter::Add(std::string_view name,
                      std::string_view data,
                      ZipTime time) {
  if (finished_)
    return Fail("zip: entry added after the end");
  if (name.empty() || name.size() > 0xffff)
    return Fail("zip: bad entry name");
  // The end record stores the entry count in 16 bits.
  if (written_.size() >= 0xffff)
    return Fail("zip: too many entries");
  // Checked before deflating, so oversized data is refused without compressing it. offset_ must
  // fit because it becomes the entry's 32-bit offset.
  if (data.size() > kMax32 || offset_ > kMax32)
    return Fail("zip: archive too large");
  ASSIGN_OR_RETURN(std::string packed, Deflate(data));
  // 30 is the local header's fixed length, so the whole local record must end within the 32-bit
  // range.
  if (offset_ + 30 + name.size() + packed.size() > kMax32)
    return Fail("zip: archive too large");

  Written w;
  w.name = std::string(name);
  w.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uInt>(data.size())));
  w.compressed = static_cast<uint32_t>(packed.size());
  w.size = static_cast<uint32_t>(data.size());
  w.offset = static_cast<uint32_t>(offset_);
  w.dos_time = DosTime(time);
  w.dos_date = DosDate(time);

  std::string head;
  Put32(head, 0x04034b50);
  Put16(head, kVersion);
  Put16(head, kUtf8Names);
  Put16(head, kDeflated);
  Put16(head, w.dos_time);
  Put16(head, w.dos_date);
  Put32(head, w.crc);
  Put32(head, w.compressed);
  Put32(head, w.size);
  Put16(head, static_cast<uint16_t>(name.size()));
  Put16(head, 0);  // no extra field
  head += name;
  RETURN_IF_ERROR(Emit(head));
  RETURN_IF_ERROR(Emit(packed));
  written_.push_back(std::move(w));
  return {};
}

Status ZipWriter::Finish() {
  if (finished_)
    return Fail("zip: finished twice");
  // Set before any check, so a later Add or Finish fails even when this Finish fails.
  finished_ = true;
  const uint64_t start = offset_;
  std::string dir;
  for (const Written& w : written_) {
    Put32(dir, 0x02014b50);
    Put16(dir, kVersion);  // made by: MS-DOS attributes
    Put16(dir, kVersion);
    Put16(dir, kUtf8Names);
    Put16(dir, kDeflated);
    Put16(dir, w.dos_time);
    Put16(dir, w.dos_date);
    Put32(dir, w.crc);
    Put32(dir, w.compressed);
    Put32(dir, w.size);
    Put16(dir, static_cast<uint16_t>(w.name.size()));
    Put16(dir, 0);  // extra field
    Put16(dir, 0);  // comment
    Put16(dir, 0);  // disk
    Put16(dir, 0);  // internal attributes
    Put32(dir, 0);  // external attributes: a plain file
    Put32(dir, w.offset);
    dir += w.name;
  }
  // The directory's offset and size go into 32-bit fields of the end record.
  if (start + dir.size() > kMax32)
    return Fail("zip: archive too large");
  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);
  Put16(end, 0);
  // Entries on this disk and in total are the same for a single-disk archive; Add keeps the count
  // below 0xffff.
  Put16(end, static_cast<uint16_t>(written_.size()));
  Put16(end, static_cast<uint16_t>(written_.size()));
  Put32(end, static_cast<uint32_t>(dir.size()));
  Put32(end, static_cast<uint32_t>(start));
  Put16(end, 0);  // no comment
  RETURN_IF_ERROR(Emit(dir));
  return Emit(end);
}

}  // namespace stelvik
