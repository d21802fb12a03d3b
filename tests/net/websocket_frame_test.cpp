#include "net/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stelvik::net {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr Mask kMask = {0x37, 0xFA, 0x21, 0x3D};

Bytes ToBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Header bytes, read as the server writes them (unmasked), for a length.
Bytes ServerHeader(uint8_t first, uint64_t length) {
  Bytes out = {first};
  if (length < 126) {
    out.push_back(static_cast<uint8_t>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<uint8_t>(length >> shift));
  }
  return out;
}

Result<FrameHeader> Decode(const Bytes& header) {
  ASSIGN_OR_RETURN(size_t size, FrameHeaderSize(header[0], header[1]));
  if (size != header.size())
    return Fail(Error("size " + std::to_string(size)));
  return DecodeFrameHeader(header);
}

// The client's header: the length in its shortest form, the mask bit set
// and the mask after it; read back by the server's rules once the mask is
// taken off.
TEST(WebSocketFrameTest, ClientHeaderLengthForms) {
  const struct {
    uint64_t length;
    size_t header_size;
  } cases[] = {{0, 2},     {125, 2},    {126, 4},
               {65535, 4}, {65536, 10}, {uint64_t{1} << 40, 10}};
  for (const auto& c : cases) {
    std::string out;
    AppendFrameHeader(out, kText, c.length, kMask);
    const Bytes bytes = ToBytes(out);
    ASSERT_EQ(bytes.size(), c.header_size + 4) << c.length;
    EXPECT_EQ(bytes[0], 0x81) << c.length;
    EXPECT_EQ(bytes[1] & 0x80, 0x80) << c.length;
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()),
              Bytes(kMask.begin(), kMask.end()));
    Bytes unmasked(bytes.begin(), bytes.end() - 4);
    unmasked[1] &= 0x7F;
    Result<FrameHeader> back = Decode(unmasked);
    ASSERT_TRUE(back.has_value()) << c.length << ": " << back.error().Text();
    EXPECT_EQ(back->length, c.length);
    EXPECT_EQ(back->opcode, kText);
    EXPECT_TRUE(back->fin);
  }
}

TEST(WebSocketFrameTest, MaskingInPiecesEqualsMaskingWhole) {
  const std::string payload = "Hello, fragmented world";
  std::string whole;
  AppendMasked(whole, payload, 0, kMask);
  std::string pieces;
  AppendMasked(pieces, payload.substr(0, 5), 0, kMask);
  AppendMasked(pieces, payload.substr(5), 5, kMask);
  EXPECT_EQ(pieces, whole);
  EXPECT_NE(whole, payload);
  std::string back;
  AppendMasked(back, whole, 0, kMask);
  EXPECT_EQ(back, payload);
  // RFC 6455, section 5.7: "Hello" masked with 37 fa 21 3d.
  std::string hello;
  AppendMasked(hello, "Hello", 0, kMask);
  EXPECT_EQ(ToBytes(hello), (Bytes{0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WebSocketFrameTest, ServerHeaders) {
  const struct {
    Bytes header;
    std::string error;  // empty: decodes
  } cases[] = {
      {ServerHeader(0x81, 125), ""},
      {ServerHeader(0x01, 126), ""},
      {ServerHeader(0x82, 65535), ""},
      {ServerHeader(0x80, 65536), ""},
      {{0x81, 0x85}, "websocket protocol error: masked frame from the server"},
      {{0xC1, 0x05}, "websocket protocol error: reserved bits set"},
      {{0x91, 0x05}, "websocket protocol error: reserved bits set"},
      {{0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "websocket protocol error: frame length out of range"},
  };
  for (const auto& c : cases) {
    Result<FrameHeader> frame = Decode(c.header);
    if (c.error.empty()) {
      ASSERT_TRUE(frame.has_value()) << frame.error().Text();
      EXPECT_EQ(ServerHeader(c.header[0], frame->length), c.header);
      EXPECT_EQ(frame->fin, (c.header[0] & 0x80) != 0);
      EXPECT_EQ(frame->opcode, c.header[0] & 0x0F);
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().Text(), c.error);
    }
  }
  // A header cut short, or given with bytes to spare.
  EXPECT_FALSE(DecodeFrameHeader(Bytes{0x81}).has_value());
  EXPECT_FALSE(DecodeFrameHeader(Bytes{0x81, 126, 0}).has_value());
  EXPECT_FALSE(DecodeFrameHeader(Bytes{0x81, 5, 0}).has_value());
}

struct Step {
  FrameHeader frame;
  uint64_t received;
  std::string error;  // empty: accepted
};

TEST(WebSocketFrameTest, FragmentRules) {
  const struct {
    const char* name;
    uint64_t limit;
    std::vector<Step> steps;
  } cases[] = {
      {"ping of 125 between fragments",
       UINT64_MAX,
       {{{false, kText, 3}, 0, ""},
        {{true, kPing, 125}, 3, ""},
        {{true, kContinuation, 2}, 3, ""}}},
      {"ping of 126",
       UINT64_MAX,
       {{{true, kPing, 126},
         0,
         "websocket protocol error: bad control frame"}}},
      {"fragmented close",
       UINT64_MAX,
       {{{false, kClose, 2},
         0,
         "websocket protocol error: bad control frame"}}},
      {"unknown control opcode",
       UINT64_MAX,
       {{{true, 0xB, 0}, 0, "websocket protocol error: unknown opcode 11"}}},
      {"unknown data opcode",
       UINT64_MAX,
       {{{true, 0x3, 0}, 0, "websocket protocol error: unknown opcode 3"}}},
      {"continuation without start",
       UINT64_MAX,
       {{{true, kContinuation, 1},
         0,
         "websocket protocol error: continuation frame without a message"}}},
      {"new message inside a fragmented one",
       UINT64_MAX,
       {{{false, kBinary, 1}, 0, ""},
        {{true, kText, 1},
         1,
         "websocket protocol error: new message inside a fragmented one"}}},
      {"exactly the limit",
       10,
       {{{false, kText, 6}, 0, ""}, {{true, kContinuation, 4}, 6, ""}}},
      {"one byte over the limit, in the second fragment",
       10,
       {{{false, kText, 6}, 0, ""},
        {{true, kContinuation, 5},
         6,
         "message larger than the limit of 10 bytes"}}},
      {"announced length far over the limit",
       10,
       {{{true, kBinary, uint64_t{1} << 62},
         0,
         "message larger than the limit of 10 bytes"}}},
  };
  for (const auto& c : cases) {
    MessageAssembler assembler(c.limit);
    for (const Step& step : c.steps) {
      Result<FrameRole> role = assembler.Next(step.frame, step.received);
      if (step.error.empty()) {
        ASSERT_TRUE(role.has_value()) << c.name << ": " << role.error().Text();
        EXPECT_EQ(*role, step.frame.opcode >= 8 ? FrameRole::kControl
                                                : FrameRole::kData)
            << c.name;
      } else {
        ASSERT_FALSE(role.has_value()) << c.name;
        EXPECT_EQ(role.error().Text(), step.error) << c.name;
        EXPECT_EQ(role.error().Is(ErrorKind::kRange),
                  step.error.starts_with("message larger"))
            << c.name;
      }
    }
  }
}

TEST(WebSocketFrameTest, CloseFrames) {
  const struct {
    std::string payload;
    std::optional<std::string> reply;
    std::string error;
  } cases[] = {
      {"", "", "websocket closed by the server without a status"},
      {"\x03", std::nullopt,
       "websocket protocol error: close frame of one byte"},
      {"\x03\xE8", "\x03\xE8", "websocket closed by the server: status 1000"},
      {"\x0F\xA0going \"away\"", "\x0F\xA0",
       R"(websocket closed by the server: status 4000, reason "going \"away\"")"},
  };
  for (const auto& c : cases) {
    CloseFrame close = ReadCloseFrame(c.payload);
    EXPECT_EQ(close.reply, c.reply) << c.error;
    EXPECT_EQ(close.cause.Text(), c.error);
  }
}

}  // namespace
}  // namespace stelvik::net
