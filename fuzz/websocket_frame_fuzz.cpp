// The frame codec over arbitrary bytes read as what a server sends: headers
// decoded, fragments checked against a small message limit, payloads
// skipped, close frames read; never crashes, never accepts a masked or
// oversized frame. Then the client's side: a frame header written for a
// length and mask taken from the input reads back with that length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "net/websocket_frame.h"

namespace {

namespace net = stelvik::net;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "websocket_frame_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr uint64_t kLimit = 1 << 16;

void ReadAsServerStream(std::span<const uint8_t> in) {
  net::MessageAssembler assembler(kLimit);
  uint64_t received = 0;
  while (in.size() >= 2) {
    stelvik::Result<size_t> size = net::FrameHeaderSize(in[0], in[1]);
    if (!size)
      return;
    Check((in[1] & 0x80) == 0 && (in[0] & 0x70) == 0, "bad header accepted");
    if (in.size() < *size)
      return;
    stelvik::Result<net::FrameHeader> frame =
        net::DecodeFrameHeader(in.first(*size));
    Check(frame.has_value() || *size == 10, "header of known size refused");
    if (!frame)
      return;
    in = in.subspan(*size);
    stelvik::Result<net::FrameRole> role = assembler.Next(*frame, received);
    if (!role)
      return;
    if (*role == net::FrameRole::kControl) {
      Check(frame->fin && frame->length <= net::kMaxControlPayload,
            "bad control frame accepted");
    } else {
      Check(received + frame->length <= kLimit, "limit passed");
    }
    const size_t n =
        static_cast<size_t>(std::min<uint64_t>(frame->length, in.size()));
    const std::string_view payload(reinterpret_cast<const char*>(in.data()), n);
    in = in.subspan(n);
    if (*role == net::FrameRole::kControl) {
      if (frame->opcode == net::kClose) {
        net::CloseFrame close = net::ReadCloseFrame(payload);
        Check(!close.reply || close.reply->size() <= 2, "long close reply");
        return;
      }
      continue;
    }
    received += n;
    if (frame->fin) {
      received = 0;
      assembler = net::MessageAssembler(kLimit);
    }
  }
}

void WriteAsClient(std::span<const uint8_t> in) {
  if (in.size() < 13)
    return;
  uint64_t length = 0;
  for (size_t i = 0; i < 8; ++i)
    length = (length << 8) | in[i];
  length >>= in[8] & 63;  // short lengths too
  length &= ~(uint64_t{1} << 63);
  net::Mask mask = {in[9], in[10], in[11], in[12]};
  std::string header;
  net::AppendFrameHeader(header, net::kBinary, length, mask);
  Check(header.size() >= 6 && header.size() <= net::kMaxFrameHeaderSize,
        "header size");
  std::string unmasked = header.substr(0, header.size() - 4);
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  const std::span<const uint8_t> bytes(
      reinterpret_cast<const uint8_t*>(unmasked.data()), unmasked.size());
  stelvik::Result<size_t> size = net::FrameHeaderSize(bytes[0], bytes[1]);
  Check(size && *size == bytes.size(), "client header size");
  stelvik::Result<net::FrameHeader> back = net::DecodeFrameHeader(bytes);
  Check(back && back->length == length && back->fin &&
            back->opcode == net::kBinary,
        "client header does not read back");

  // Masking twice, in pieces, gives the payload back.
  const std::string_view payload(reinterpret_cast<const char*>(in.data() + 13),
                                 in.size() - 13);
  const size_t cut = payload.size() / 3;
  std::string masked;
  net::AppendMasked(masked, payload.substr(0, cut), 0, mask);
  net::AppendMasked(masked, payload.substr(cut), cut, mask);
  std::string plain;
  net::AppendMasked(plain, masked, 0, mask);
  Check(plain == payload, "masking does not undo");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  ReadAsServerStream(in);
  WriteAsClient(in);
  return 0;
}
