#include "base/path.h"

namespace stelvik {
namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// Length of a leading "C:" or "\\server\share" prefix.
size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) &&
      !IsSeparator(p[2]) && p[2] != '.') {
    size_t i = 3;
    while (i < p.size() && !IsSeparator(p[i]))
      ++i;
    if (i + 1 < p.size() && !IsSeparator(p[i + 1])) {
      ++i;
      while (i < p.size() && !IsSeparator(p[i]))
        ++i;
      return i;
    }
  }
  return 0;
}

}  // namespace

std::string BaseName(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 1 && IsSeparator(path.back()))
    path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path));
  const size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) {
    if (cut + 1 == path.size())
      return "\\";
    path.remove_prefix(cut + 1);
  }
  return path.empty() ? "." : std::string(path);
}

std::string DirName(std::string_view path) {
  const size_t vol = VolumeLength(path);
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos || cut < vol) {
    return std::string(path.substr(0, vol)) + ".";
  }
  if (cut == vol)
    return std::string(path.substr(0, cut + 1));  // a root
  return std::string(path.substr(0, cut));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && !IsSeparator(out.back()))
    out += '\\';
  out += b;
  return out;
}

}  // namespace stelvik
