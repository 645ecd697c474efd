#pragma once

// Writes model files: for tests and tools only, the library itself only reads.
// The output follows the container's writing rules (shortest varints, every
// tensor at a multiple of 64 in the data region, zero padding, both CRCs,
// header_len covering exactly the fields written); WriteOptions bend single
// rules on purpose so that tests can build broken files instead of keeping
// binaries around.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/model_file.h"

namespace corvane::model {

// Zero-filled bytes whose first byte sits `offset` bytes past a 64-byte
// boundary (offset 0: aligned, as model files must be).
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(size_t size, size_t offset = 0);
  static AlignedBytes copy_of(std::span<const uint8_t> bytes, size_t offset = 0);

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, Free> block_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Little-endian encoder with the container's varints.
class ByteWriter {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void fixed_le(uint64_t v, int width);
  void varint(uint64_t v);  // shortest form
  // The form introduced by `marker` (251: u16, 252: u32, 253: u64), shortest or not.
  void varint_with_marker(uint64_t v, uint8_t marker);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void f32(float v);
  void tag(bool present) { u8(present ? 1 : 0); }
  void string(std::string_view s);
  void append(std::span<const uint8_t> bytes);

  std::vector<uint8_t>& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Length of the shortest varint encoding of `v`.
size_t varint_len(uint64_t v);

enum class TrailingFields {
  Both,          // default_level and secondary_mix, absent ones as tag 0
  DefaultLevel,  // stop after default_level
  None,          // stop after the network
};

struct WriteOptions {
  uint32_t format_version = kSupportedFormatVersion;
  // Writes format_version in the 3-byte form (a reader accepts it).
  bool long_format_version = false;
  // Writes header_crc one form wider than the shortest when the value has one
  // that a reader accepts (below 2^16; see ModelFileLayout). The CRC still
  // covers the bytes up to the field, so a reader must refuse the file.
  bool widen_header_crc = false;
  std::optional<uint64_t> body_len_override;
  std::vector<uint8_t> extra_header_bytes;      // after header_crc, inside header_len
  std::vector<uint8_t> extra_definition_bytes;  // counted in definition_len
  TrailingFields trailing = TrailingFields::Both;
  // Leaves out the zero padding after the definition.
  bool omit_padding = false;
  // Lets a test move a tensor's byte range (relative to the data region)
  // after layout; `index` counts tensors in definition order.
  std::function<void(size_t index, uint64_t& start, uint64_t& end)> adjust_tensor_range;
};

// Where the writer put a definition's parts.
struct ModelFileLayout {
  uint64_t header_len = 0;
  uint64_t definition_len = 0;
  uint64_t padding = 0;
  uint64_t data_region_offset = 0;
  uint64_t data_region_len = 0;
  uint64_t file_len = 0;
  size_t tensor_count = 0;
  bool header_crc_widened = false;
};

struct WrittenModelFile {
  AlignedBytes bytes;
  ModelFileLayout layout;
};

// Serializes `definition` and copies every tensor's elements (`len` floats
// from `data`, zeros when data is null) into the data region.
WrittenModelFile write_model_file(std::string_view model_id, const ModelDefinition& definition,
                                  const WriteOptions& options = {});

// Wraps hand-made definition bytes and a data region into a container.
WrittenModelFile write_model_container(std::string_view model_id,
                                       std::span<const uint8_t> definition,
                                       std::span<const uint8_t> data_region,
                                       const WriteOptions& options = {});

}  // namespace corvane::model
