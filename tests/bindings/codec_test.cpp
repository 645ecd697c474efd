// Strings and counts, which no argument of the current interface uses but
// every generated binding can send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/codec.h"

namespace corvane::bindings {
namespace {

// Puts the body's size in front of it as four big-endian bytes, the layout Reader::string reads:
// {0xC0, 0xAF} becomes 0, 0, 0, 2, 0xC0, 0xAF.
std::vector<uint8_t> with_length(std::vector<uint8_t> body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> out = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Codec, StringsRoundTripAndAreChecked) {
  Writer out;
  // The text mixes sequences of one to four bytes, so the length prefix has to count bytes, not
  // characters.
  out.string("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xA7");
  Reader in(out.bytes());
  EXPECT_EQ(in.string(), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x8E\xA7");
  EXPECT_NO_THROW(in.finish());

  // Each body gets a correct length prefix, so the DecodeError can only come from the UTF-8 check.
  const std::vector<std::vector<uint8_t>> invalid = {
      {0xC3},              // cut short
      {0x80},              // continuation without a lead byte
      {0xC0, 0xAF},        // overlong
      {0xED, 0xA0, 0x80},  // surrogate
      {0xF4, 0x90, 0x80, 0x80},  // beyond U+10FFFF
  };
  for (const auto& body : invalid) {
    const std::vector<uint8_t> bytes = with_length(body);
    Reader bad(bytes);
    EXPECT_THROW(bad.string(), DecodeError);
  }

  // As a signed 32-bit length this is -2, refused before it is compared with the bytes left.
  const std::vector<uint8_t> negative = {0xFF, 0xFF, 0xFF, 0xFE};
  Reader neg(negative);
  try {
    neg.string();
    ADD_FAILURE() << "negative length accepted";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
  }

  // The remaining count leaves out the prefix: two bytes against an announced five.
  const std::vector<uint8_t> longer = {0, 0, 0, 5, 'a', 'b'};
  Reader short_string(longer);
  try {
    short_string.string();
    ADD_FAILURE() << "short string accepted";
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "not enough bytes remaining in buffer (2 < 5)");
  }
}

}  // namespace
}  // namespace corvane::bindings
