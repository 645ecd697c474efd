/*
 * Decodes and encodes the big-endian values that cross the C interface. A Reader checks the bytes
 * left before it moves its position, and bad input raises DecodeError. Strings are an i32 byte
 * count followed by their bytes, checked as UTF-8 only when read.
 */
#include "bindings/codec.h"

#include <limits>

namespace corvane::bindings {
namespace {

// Length of the well-formed UTF-8 sequence starting at `p`, or 0.
size_t utf8_sequence_length(const uint8_t* p, size_t available) {
  // At least one byte must be available; the loop in Reader::string ensures it.
  const uint8_t lead = p[0];
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;
  // 0xC0 and 0xC1 fall through to 0: they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below 0x90 the value would fit three bytes; after 0xF4, above 0x8F it would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace

void Reader::need(size_t n) const {
  if (remaining() < n) {
    throw DecodeError("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
                      std::to_string(n) + ")");
  }
}

uint32_t Reader::count() {
  const int32_t n = i32();
  // Refused before the cast, which would turn -1 into 4294967295.
  if (n < 0) throw DecodeError("out of range integral type conversion attempted");
  return static_cast<uint32_t>(n);
}

std::string Reader::string() {
  const uint32_t n = count();
  // Must come before the scan, which reads through a raw pointer and relies on n.
  need(n);
  const uint8_t* p = bytes_.data() + position_;
  for (size_t i = 0; i < n;) {
    const size_t step = utf8_sequence_length(p + i, n - i);
    if (step == 0) {
      throw DecodeError("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
    }
    i += step;
  }
  std::string out(reinterpret_cast<const char*>(p), n);
  position_ += n;
  return out;
}

bool Reader::option_tag() {
  switch (u8()) {
    case 0: return false;
    case 1: return true;
    default: throw DecodeError("unexpected tag byte for Option");
  }
}

void Reader::finish() const {
  if (remaining() != 0) {
    throw DecodeError("junk data left in buffer after lifting (count: " + std::to_string(remaining()) +
                      ")");
  }
}

void Writer::string(std::string_view text) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error("string too long to encode");
  }
  i32(static_cast<int32_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

}  // namespace corvane::bindings
