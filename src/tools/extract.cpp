/*
 * Writes each archive entry through an ExtractTarget after EntryPathParts has checked its name.
 * Folders are created directly. Files get their parent folders first, then are opened, filled
 * chunk by chunk from the entry's reader and closed. A refused name stops the whole extraction
 * before anything is created for that entry. One copy buffer serves every entry in turn.
 */
#include "tools/extract.h"

#include <initializer_list>

#include "base/ascii.h"
#include "base/format.h"
#include "base/path.h"

namespace stelvik {
namespace {

// Size of the one copy buffer reused for every file; each Read of an entry fills at most this many
// bytes.
constexpr size_t kCopyChunk = 64 * 1024;

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Windows opens a device for these names in any folder, whatever follows
// the first dot and with spaces before it.
bool IsReservedDeviceName(std::string_view part) {
  // Only the text before the first dot counts, so "nul.txt" and "nul.tar.gz" both reduce to "nul".
  // A part with no dot keeps its whole length, because find returns npos and substr takes
  // everything.
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ')
    base.remove_suffix(1);
  for (std::string_view name :
       {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoreCaseAscii(base, name))
      return true;
  }
  // COM and LPT need at least one character after the prefix, so "COM" alone stays an ordinary
  // name.
  if (base.size() < 4 || !(EqualsIgnoreCaseAscii(base.substr(0, 3), "COM") ||
                           EqualsIgnoreCaseAscii(base.substr(0, 3), "LPT"))) {
    return false;
  }
  std::string_view digit = base.substr(3);
  // Exactly one ASCII digit matches, so "LPT1" is refused but "LPT10" is allowed.
  if (digit.size() == 1)
    return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three in UTF-8.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

Error Refused(std::string_view name, std::string_view why) {
  return Error(Format("entry %q %s", name, why));
}

}  // namespace

Result<std::vector<std::string>> EntryPathParts(std::string_view name) {
  if (!name.empty() && IsSeparator(name[0]))
    return Fail(Refused(name, "has an absolute path"));
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs while start is at most the size, so the text after the last separator is still
  // seen. For example, "a/b" yields "a" then "b", and "a/" yields "a" then an empty part that is
  // dropped.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end]))
      ++end;
    const std::string_view part = name.substr(start, end - start);
    // After the final part, start becomes name.size() + 1, which ends the loop.
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    // A ".." removes the part before it, so "a/../b" gives just "b". "../b" or "a/../../b" fail
    // before any part above the folder is kept.
    if (part == "..") {
      if (parts.empty())
        return Fail(Refused(name, "climbs out of the target folder"));
      parts.pop_back();
      continue;
    }
    for (unsigned char c : part) {
      if (c < 0x20)
        return Fail(Refused(name, "holds a control character"));
      if (c == ':')
        return Fail(Refused(name, "names a drive or a data stream"));
    }
    if (part.back() == '.' || part.back() == ' ')
      return Fail(Refused(name, "has a part ending in a dot or a space"));
    if (IsReservedDeviceName(part))
      return Fail(Refused(name, "names a reserved device"));
    parts.emplace_back(part);
  }
  // Reached by names such as ".", "a/.." or "//x" (the last is refused earlier as absolute).
  if (parts.empty())
    return Fail(Refused(name, "names no path inside the target folder"));
  return parts;
}

Status ExtractArchive(const ZipReader& reader,
                      std::string_view folder,
                      ExtractTarget& target) {
  std::vector<uint8_t> buffer(kCopyChunk);
  for (const ZipEntry& entry : reader.entries()) {
    Result<std::vector<std::string>> parts = EntryPathParts(entry.name);
    if (!parts)
      return Fail(Errorf("failed to extract file: %w", parts.error()));
    // The parent is the folder joined with every part but the last; the file or folder itself is
    // the last part.
    std::string parent(folder);
    for (size_t i = 0; i + 1 < parts->size(); ++i)
      parent = JoinPath(parent, (*parts)[i]);
    const std::string path = JoinPath(parent, parts->back());

    if (entry.is_dir) {
      if (Status s = target.CreateDirs(path, entry.perm); !s)
        return Fail(Errorf("failed to create directory: %w", s.error()));
      continue;
    }
    // Parents of files are made with 0700 whatever the entry's mode. The entry for that folder may
    // come later in the directory, or never.
    if (Status s = target.CreateDirs(parent, 0700); !s)
      return Fail(Errorf("failed to create parent directory: %w", s.error()));
    Result<std::unique_ptr<ExtractFile>> file =
        target.OpenFileForWriting(path, entry.perm);
    if (!file)
      return Fail(Errorf("failed to open file for writing: %w", file.error()));

    // Starts as success, so an entry whose first Read returns 0 (empty content) counts as copied.
    Status copied;
    {
      Result<ZipEntryReader> content = reader.OpenEntry(entry);
      if (!content) {
        (void)(*file)->Close();
        return Fail(Errorf("failed to open file in zip: %w", content.error()));
      }
      for (;;) {
        Result<size_t> n = content->Read(buffer);
        if (!n) {
          copied = Fail(n.error());
          break;
        }
        if (*n == 0)
          break;
        copied = (*file)->Write(std::span(buffer.data(), *n));
        if (!copied)
          break;
      }
    }  // the entry's reader is closed here, before the target file
    // Close runs whether or not the copy failed, so no file stays open. A copy error is reported
    // in preference to a close error.
    Status closed = (*file)->Close();
    if (!copied)
      return Fail(Errorf("failed to extract file: %w", copied.error()));
    if (!closed)
      return Fail(Errorf("failed to extract file: %w", closed.error()));
  }
  return {};
}

}  // namespace stelvik
