/*
 * Puts release-relative paths into the form Windows uses when it matches names, then uses that
 * form to tell which files can run, which names are kept and which is the service binary.
 */
#include "update/release_files.h"

#include "base/ascii.h"

namespace stelvik {
std::string NormalizeWindowsName(std::string_view relative) {
  std::string out;
  out.reserve(relative.size());
  size_t start = 0;
  for (;;) {
    size_t end = relative.find_first_of("\\/", start);
    std::string_view part = relative.substr(start, end == std::string_view::npos
                                                       ? std::string_view::npos
                                                       : end - start);
    // Windows drops trailing dots and spaces from each part, so "Agent.EXE. /x" becomes
    // "agent.exe\x".
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
      part.remove_suffix(1);
    out += ToLowerAscii(part);
    if (end == std::string_view::npos)
      break;
    out += '\\';
    start = end + 1;
  }
  return out;
}

bool CouldBeLoadedOrRun(std::string_view relative, std::string_view head) {
  // A file whose content starts with the "MZ" executable header counts, whatever its name.
  if (head.starts_with("MZ"))
    return true;
  const std::string name = NormalizeWindowsName(relative);
  // With no backslash in the name, npos + 1 wraps to 0, so the whole name is the base.
  const std::string_view base =
      std::string_view(name).substr(name.find_last_of('\\') + 1);
  for (std::string_view extension : kRunnableExtensions) {
    if (base.ends_with(extension))
      return true;
  }
  return false;
}

bool IsProtectedName(std::string_view relative) {
  const std::string name = NormalizeWindowsName(relative);
  for (std::string_view kept : kKeptNames) {
    if (name == ToLowerAscii(kept))
      return true;
  }
  return false;
}

bool IsBinaryName(std::string_view relative) {
  return NormalizeWindowsName(relative) == ToLowerAscii(kBinaryName);
}

}  // namespace stelvik
