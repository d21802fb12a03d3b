#include "net/websocket_frame.h"

#include "base/format.h"

namespace stelvik::net {

void AppendFrameHeader(std::string& out,
                       Opcode opcode,
                       uint64_t length,
                       const Mask& mask) {
  out += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((length >> shift) & 0xFF);
  }
  out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
}

void AppendMasked(std::string& out,
                  std::string_view payload,
                  uint64_t offset,
                  const Mask& mask) {
  const size_t at = out.size();
  out.resize(at + payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    out[at + i] = static_cast<char>(payload[i] ^ mask[(offset + i) & 3]);
  }
}

Error ProtocolError(std::string_view what) {
  return Error(Format("websocket protocol error: %s", what));
}

Result<size_t> FrameHeaderSize(uint8_t first, uint8_t second) {
  if ((first & 0x70) != 0)
    return Fail(ProtocolError("reserved bits set"));
  if ((second & 0x80) != 0)
    return Fail(ProtocolError("masked frame from the server"));
  switch (second & 0x7F) {
    case 126:
      return 4;
    case 127:
      return 10;
    default:
      return 2;
  }
}

Result<FrameHeader> DecodeFrameHeader(std::span<const uint8_t> header) {
  if (header.size() < 2)
    return Fail(ProtocolError("short frame header"));
  ASSIGN_OR_RETURN(const size_t size, FrameHeaderSize(header[0], header[1]));
  if (header.size() != size)
    return Fail(ProtocolError("short frame header"));
  FrameHeader frame;
  frame.fin = (header[0] & 0x80) != 0;
  frame.opcode = header[0] & 0x0F;
  frame.length = header[1] & 0x7F;
  if (size > 2) {
    frame.length = 0;
    for (uint8_t b : header.subspan(2))
      frame.length = (frame.length << 8) | b;
    if (frame.length >> 63)
      return Fail(ProtocolError("frame length out of range"));
  }
  return frame;
}

Result<FrameRole> MessageAssembler::Next(const FrameHeader& frame,
                                         uint64_t received) {
  if (frame.opcode >= 0x8) {
    if (!frame.fin || frame.length > kMaxControlPayload)
      return Fail(ProtocolError("bad control frame"));
    if (frame.opcode != kClose && frame.opcode != kPing &&
        frame.opcode != kPong) {
      return Fail(ProtocolError(Format("unknown opcode %d", frame.opcode)));
    }
    return FrameRole::kControl;
  }
  if (frame.opcode == kContinuation) {
    if (!in_message_)
      return Fail(ProtocolError("continuation frame without a message"));
  } else if (frame.opcode == kText || frame.opcode == kBinary) {
    if (in_message_)
      return Fail(ProtocolError("new message inside a fragmented one"));
    in_message_ = true;
  } else {
    return Fail(ProtocolError(Format("unknown opcode %d", frame.opcode)));
  }
  // Refused on its announced length, before any of it is read.
  if (received > max_message_size_ ||
      frame.length > max_message_size_ - received) {
    return Fail(Format("message larger than the limit of %d bytes",
                       static_cast<int64_t>(max_message_size_)),
                ErrorKind::kRange);
  }
  return FrameRole::kData;
}

CloseFrame ReadCloseFrame(std::string_view payload) {
  if (payload.size() == 1)
    return {std::nullopt, ProtocolError("close frame of one byte")};
  // The same status goes back, as the protocol asks.
  std::string reply(payload.substr(0, 2));
  if (payload.empty()) {
    return {std::move(reply),
            Error("websocket closed by the server without a status")};
  }
  const int code = (static_cast<uint8_t>(payload[0]) << 8) |
                   static_cast<uint8_t>(payload[1]);
  if (payload.size() == 2) {
    return {std::move(reply),
            Error(Format("websocket closed by the server: status %d", code))};
  }
  return {std::move(reply),
          Error(Format("websocket closed by the server: status %d, reason %q",
                       code, payload.substr(2)))};
}

}  // namespace stelvik::net
