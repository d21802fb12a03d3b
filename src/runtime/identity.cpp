#include "runtime/identity.h"

namespace stelvik {
namespace {
std::string& PlatformValue() {
  static std::string value;
  return value;
}
}  // namespace

const std::string& Platform() {
  return PlatformValue();
}
void SetPlatform(std::string_view platform) {
  PlatformValue() = platform;
}

std::string NormaliseToken(std::string_view token) {
  std::string out;
  out.reserve(token.size() + 8);
  for (char c : token) {
    if (c == '-') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace stelvik
