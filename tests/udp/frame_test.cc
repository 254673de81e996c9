// The frame codec: integer bytes, frames built for sending and taken apart on
// receipt.
#include "udp/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace prefer {
namespace {

// Values are unsigned so that bytes such as 0xff need no cast in the tests; zero bytes are kept,
// where a plain string literal would be cut short.
std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Int2ByteTest, BigEndianTable) {
  struct Case {
    std::int32_t n;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {0, 0, 0, 1}},
      {-1, {0xff, 0xff, 0xff, 0xff}},
      {1019, {0, 0, 0x03, 0xfb}},
      {0x12345678, {0x12, 0x34, 0x56, 0x78}},
      {INT32_MIN, {0x80, 0, 0, 0}},
      {INT32_MAX, {0x7f, 0xff, 0xff, 0xff}},
  };
  // Each row is checked both ways, which holds the two functions to the same byte order: 1019 is 3
  // * 256 + 251, hence 03 fb in the last two bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(Int2Byte(c.n), c.bytes) << c.n;
    const std::string s(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(Byte2Int(s), c.n) << c.n;
  }
}

TEST(Byte2IntTest, ShortInputIsZeroAndExtraBytesAreIgnored) {
  EXPECT_EQ(Byte2Int(""), 0);
  // Three bytes give 0, not a value made of the part that is there.
  EXPECT_EQ(Byte2Int(Bytes({0xff, 0xff, 0xff})), 0);
  EXPECT_EQ(Byte2Int(Bytes({0xff, 0xff, 0xff, 0xff})), -1);
  EXPECT_EQ(Byte2Int(Bytes({0, 0, 1, 0, 0xff, 0xff})), 256);
}

TEST(BuildFrameTest, ShortDataIsZeroFilled) {
  const std::string frame = BuildFrame("abc", 4, 1024);
  ASSERT_EQ(frame.size(), 1024u);
  EXPECT_EQ(frame.substr(0, 8), Bytes({4, 0, 0, 0, 3, 'a', 'b', 'c'}));
  // 1016 is 1024 less the 5 header bytes and the 3 data bytes.
  EXPECT_EQ(frame.substr(8), std::string(1016, '\0'));
}

TEST(BuildFrameTest, EmptyDataGivesHeaderAndZeros) {
  const std::string frame = BuildFrame("", 0, 1024);
  EXPECT_EQ(frame, std::string(1024, '\0'));
  // An act of 0 cannot be told from the fill, so a second frame with act 7 shows that the byte is
  // written.
  EXPECT_EQ(BuildFrame("", 7, 1024)[0], '\x07');
}

TEST(BuildFrameTest, LongDataIsCutButLengthIsFull) {
  std::string data(2000, '\0');
  // A changing pattern, so that data copied from a slightly wrong offset would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  const std::string frame = BuildFrame(data, 4, 1024);
  ASSERT_EQ(frame.size(), 1024u);
  EXPECT_EQ(frame[0], '\x04');
  // The length field tells 2000 although just 1019 bytes, 1024 less the header, travel.
  EXPECT_EQ(Byte2Int(frame.substr(1, 4)), 2000);
  EXPECT_EQ(frame.substr(5), data.substr(0, 1019));
}

TEST(BuildFrameTest, ExactFitHasNoFill) {
  const std::string data(1019, 'x');
  const std::string frame = BuildFrame(data, 4, 1024);
  EXPECT_EQ(frame.size(), 1024u);
  EXPECT_EQ(frame.substr(5), data);
}

// Receive buffers are BufSize bytes with zeros where the datagram ended.
std::string Buffer(std::string datagram) {
  // The zeros matter for short datagrams: with just the act byte, the length field reads as 0.
  datagram.resize(1024, '\0');
  return datagram;
}

// A length of 100 over 20 bytes gives 80 zeros. 0x1388 is 5000, which is capped at 1019: "q" and
// 1018 zeros. 0xfffffffe is -2 and gives no payload.
TEST(DecodeFrameTest, LengthFieldDecidesPayloadSize) {
  struct Case {
    const char* name;
    std::string datagram;
    std::uint8_t act;
    std::string payload;
  } cases[] = {
      {"only act byte", Bytes({4}), 4, ""},
      {"exact", Bytes({4, 0, 0, 0, 2}) + "hi", 4, "hi"},
      {"length beyond content fills zeros",
       Bytes({0, 0, 0, 0, 100}) + std::string(20, 'z'), 0,
       std::string(20, 'z') + std::string(80, '\0')},
      {"length over frame is capped", Bytes({4, 0, 0, 0x13, 0x88}) + "q", 4,
       "q" + std::string(1018, '\0')},
      {"negative length", Bytes({4, 0xff, 0xff, 0xff, 0xfe}) + "data", 4, ""},
      {"zero length", Bytes({9, 0, 0, 0, 0}) + "data", 9, ""},
      {"content beyond length is ignored", Bytes({4, 0, 0, 0, 1}) + "xyz", 4,
       "x"},
  };
  for (Case& c : cases) {
    DecodedFrame f = DecodeFrame(Buffer(c.datagram), 1024);
    EXPECT_EQ(f.act, c.act) << c.name;
    EXPECT_EQ(f.payload, c.payload) << c.name;
  }
}

TEST(DecodeFrameTest, RoundTripsWhatBuildFrameMade) {
  // 1019 is the longest data that survives the trip, since BuildFrame cuts what goes beyond.
  for (std::string data :
       {std::string(), std::string("{\"a\":1}"), std::string(1019, 'k')}) {
    DecodedFrame f = DecodeFrame(BuildFrame(data, 4, 1024), 1024);
    EXPECT_EQ(f.act, 4);
    EXPECT_EQ(f.payload, data);
  }
}

}  // namespace
}  // namespace prefer
