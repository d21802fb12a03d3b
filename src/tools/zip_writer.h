// Writing ZIP archives: entries given whole, deflated, handed to a sink in
// order, so that only one entry's content is held at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace stelvik {

// An entry's modification time in local time, as ZIP keeps it (MS-DOS
// form: even seconds, years 1980 to 2107; others are clamped).
struct ZipTime {
  int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// The archive has no ZIP64 records: it refuses an entry, or an archive,
// past 4 GiB and more than 65,535 entries.
class ZipWriter {
 public:
  // `sink` receives the archive's bytes in order; its first failure ends
  // the archive and is returned from then on.
  explicit ZipWriter(std::function<Status(std::string_view)> sink)
      : sink_(std::move(sink)) {}

  // Adds a file named `name` (a relative path with "/" between parts),
  // deflated. Fails on the sink's error, a name or content too large for
  // the format, or a deflate failure.
  Status Add(std::string_view name, std::string_view data, ZipTime time);

  // Writes the central directory and the end record; nothing may be added
  // afterwards.
  Status Finish();

 private:
  struct Written {
    std::string name;
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
  };
  Status Emit(std::string_view bytes);

  std::function<Status(std::string_view)> sink_;
  std::vector<Written> written_;
  uint64_t offset_ = 0;
  bool finished_ = false;
  Status failed_;
};

}  // namespace stelvik
