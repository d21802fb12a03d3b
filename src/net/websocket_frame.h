// The WebSocket frame codec, client side (RFC 6455, section 5): headers of
// the frames the client sends (always masked) and of those it receives
// (never masked), masking, the rules that put fragments together into
// messages, and close frames. Plain functions over bytes; no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::net {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Control frames (close, ping, pong) carry at most this much payload.
inline constexpr size_t kMaxControlPayload = 125;
// The longest frame header: two bytes, an 8-byte length, a 4-byte mask.
inline constexpr size_t kMaxFrameHeaderSize = 14;

using Mask = std::array<uint8_t, 4>;

// Appends the header of a whole (FIN) masked frame: `opcode`, `length` in
// its shortest form (7, 16 or 64 bits) and `mask`.
void AppendFrameHeader(std::string& out,
                       Opcode opcode,
                       uint64_t length,
                       const Mask& mask);

// Appends `payload` masked, as the bytes of a frame's payload that start
// at `offset` (so a payload can be masked in pieces).
void AppendMasked(std::string& out,
                  std::string_view payload,
                  uint64_t offset,
                  const Mask& mask);

// A received frame's header.
struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  uint64_t length = 0;
};

// The size of a received frame's header (2, 4 or 10 bytes) from its first
// two bytes. Fails with a protocol error when a reserved bit is set (no
// extension is ever negotiated) or the frame is masked.
Result<size_t> FrameHeaderSize(uint8_t first, uint8_t second);

// Decodes a received frame's header of FrameHeaderSize bytes (fewer or
// more fail). Fails as FrameHeaderSize does, and on a 64-bit length with
// its top bit set.
Result<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> header);

// The error of the protocol's rules: "websocket protocol error: <what>".
Error ProtocolError(std::string_view what);

// What a received frame is, for the reader.
enum class FrameRole {
  kData,     // text, binary or continuation: payload belongs to the message
  kControl,  // close, ping or pong: handle it and read on
};

// The rules that frames of one message follow: a text or binary frame
// starts a message, continuation frames extend it, control frames may come
// between the fragments. One per message being read.
class MessageAssembler {
 public:
  explicit MessageAssembler(uint64_t max_message_size)
      : max_message_size_(max_message_size) {}

  // Checks the next frame's header against what came before, with
  // `received` payload bytes of the message so far. Fails with a protocol
  // error for a control frame that is fragmented or longer than 125 bytes,
  // an unknown opcode, a continuation without a message, or a new message
  // inside a fragmented one; and with ErrorKind::kRange, on the announced
  // length alone, when the message would outgrow the limit.
  Result<FrameRole> Next(const FrameHeader& frame, uint64_t received);

 private:
  uint64_t max_message_size_;
  bool in_message_ = false;
};

// What a close frame from the server asks for.
struct CloseFrame {
  // The payload of the close frame to answer with (the same status, no
  // reason), or nothing when the frame is malformed and gets no answer.
  std::optional<std::string> reply;
  // Why the read ends: the status and reason the server gave.
  Error cause;
};

// Reads the payload of a close frame from the server.
CloseFrame ReadCloseFrame(std::string_view payload);

}  // namespace stelvik::net
