// The portable part of service control: the substring test by which the
// output of `sc query` (and a new release's version output) is read. The
// operations that run sc live in service_control_sc.cpp.
#include "update/service_control.h"

namespace stelvik {

bool ContainsSubstring(std::string_view s, std::string_view substr) {
  if (substr.empty() || s.empty() || s.size() < substr.size())
    return false;
  return s.find(substr) != std::string_view::npos;
}

}  // namespace stelvik
