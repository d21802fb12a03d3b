// Base64 over arbitrary input: encoding reads back as the same bytes, and
// text that decodes encodes again to text of its own length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "base64_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const std::string text = stelvik::Base64Encode(bytes);
  Check(text.size() == (size + 2) / 3 * 4, "encoded length");
  std::optional<std::vector<uint8_t>> back = stelvik::Base64Decode(text);
  Check(back &&
            std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
        "round trip");

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::vector<uint8_t>> decoded =
          stelvik::Base64Decode(input)) {
    Check(stelvik::Base64Encode(*decoded).size() == input.size(),
          "decoded text length");
  }
  return 0;
}
