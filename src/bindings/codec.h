#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bindings {

// Why a value could not be read from an argument buffer.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads big-endian values from the front of a byte span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t u8() { return static_cast<uint8_t>(take<1>()); }
  int8_t i8() { return static_cast<int8_t>(take<1>()); }
  uint16_t u16() { return static_cast<uint16_t>(take<2>()); }
  int16_t i16() { return static_cast<int16_t>(take<2>()); }
  uint32_t u32() { return static_cast<uint32_t>(take<4>()); }
  int32_t i32() { return static_cast<int32_t>(take<4>()); }
  uint64_t u64() { return take<8>(); }
  int64_t i64() { return static_cast<int64_t>(take<8>()); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  // An i32 element or byte count; negative counts are refused.
  uint32_t count();
  std::string string();
  // The tag of an optional value: true when a value follows.
  bool option_tag();

  size_t remaining() const { return bytes_.size() - position_; }
  // The value is complete: nothing may be left over.
  void finish() const;

 private:
  void need(size_t n) const;

  template <size_t N>
  uint64_t take() {
    need(N);
    uint64_t value = 0;
    for (size_t i = 0; i < N; ++i) value = (value << 8) | bytes_[position_ + i];
    position_ += N;
    return value;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// Appends big-endian values.
class Writer {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
  void u64(uint64_t v) { put(v, 8); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void string(std::string_view text);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void put(uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(value >> shift));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace corvane::bindings
