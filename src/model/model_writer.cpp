/*
 * Turns a model definition, or raw definition bytes, into a complete model file in memory. A
 * definition is first serialized while each of its tensors gets a place in the data region; the
 * CRC of that region is then computed from the placements, and the container is assembled around
 * the bytes. Weights are copied just once, straight into the final buffer, so the CRC pass and the
 * copy pass must agree on every byte, gaps included. Header length, padding and checksums depend
 * on each other and are settled by repetition before the buffer is allocated.
 */
#include "model/model_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/panic.h"
#include "model/checksum.h"

namespace corvane::model {

// The block comes from std::aligned_alloc, so it has to go back through std::free; delete would be
// undefined behaviour.
void AlignedBytes::Free::operator()(uint8_t* p) const { std::free(p); }

AlignedBytes::AlignedBytes(size_t size, size_t offset) {
  // Rounds up to a multiple of 64, as aligned_alloc expects, and lands strictly above size +
  // offset: 100 + 3 gives 128, 64 + 0 also gives 128. An empty buffer therefore still gets 64
  // bytes and a real pointer.
  const size_t total =
      (size + offset + kModelFileAlignment) / kModelFileAlignment * kModelFileAlignment;
  void* block = std::aligned_alloc(kModelFileAlignment, total);
  if (!block) throw std::bad_alloc();
  std::memset(block, 0, total);
  block_.reset(static_cast<uint8_t*>(block));
  // Only the block is aligned to 64. An offset that is not a multiple of 64 makes data()
  // deliberately misaligned, while block_ keeps the pointer that must be freed.
  data_ = block_.get() + offset;
  size_ = size;
}

AlignedBytes AlignedBytes::copy_of(std::span<const uint8_t> bytes, size_t offset) {
  AlignedBytes out(bytes.size(), offset);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

void ByteWriter::fixed_le(uint64_t v, int width) {
  for (int i = 0; i < width; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

// Must stay in step with the thresholds in ByteWriter::varint: one byte below 251, otherwise a
// marker byte plus 2, 4 or 8 bytes.
size_t varint_len(uint64_t v) {
  if (v < 251) return 1;
  if (v <= 0xffff) return 3;
  if (v <= 0xffffffff) return 5;
  return 9;
}

// Picks the shortest form. 250 is the single byte 250, since 251 to 253 are taken as markers; 300
// becomes 251, 44, 1.
void ByteWriter::varint(uint64_t v) {
  if (v < 251) {
    u8(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    varint_with_marker(v, 251);
  } else if (v <= 0xffffffff) {
    varint_with_marker(v, 252);
  } else {
    varint_with_marker(v, 253);
  }
}

// Also allows forms longer than necessary, so 1 with marker 251 is written as 251, 1, 0.
void ByteWriter::varint_with_marker(uint64_t v, uint8_t marker) {
  const int width = marker == 251 ? 2 : marker == 252 ? 4 : 8;
  CVN_CHECK(marker >= 251 && marker <= 253, "varint marker %u has no fixed-width form", marker);
  // The width test comes first because shifting a 64-bit value by 64 would be undefined.
  CVN_CHECK(width == 8 || v >> (8 * width) == 0, "varint value does not fit marker %u", marker);
  u8(marker);
  fixed_le(v, width);
}

// Copies the bit pattern instead of converting, so NaN payloads and negative zero survive
// unchanged.
void ByteWriter::f32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  fixed_le(bits, 4);
}

void ByteWriter::string(std::string_view s) {
  varint(s.size());
  append({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void ByteWriter::append(std::span<const uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

namespace {

// Leaves multiples of 64 alone: 0 stays 0, 64 stays 64, 65 becomes 128.
uint64_t align_up(uint64_t v) {
  return (v + kModelFileAlignment - 1) / kModelFileAlignment * kModelFileAlignment;
}

// Borrows the weights, so the caller's tensors must live until the file is written. A null data
// pointer with a nonzero len stands for zeros.
struct PlacedTensor {
  const float* data;
  uint64_t len;
  uint64_t start;  // in the data region
};

// Serializes a definition, laying out its tensors one after another at
// multiples of 64 in definition order.
class DefinitionSerializer {
 public:
  // Keeps a reference to the options, which must outlive the serializer.
  explicit DefinitionSerializer(const WriteOptions& options) : options_(options) {}

  void definition(const ModelDefinition& d) {
    w_.varint(d.state_bytes);
    w_.varint(d.stack_arena_bytes);
    w_.varint(d.heap_arena_bytes);
    w_.varint(d.native_sample_rate);
    w_.varint(d.num_bins);
    w_.varint(d.lookahead_hops);
    w_.varint(static_cast<uint32_t>(d.network.kind));
    if (d.network.kind != ModelNetworkKind::None) {
      CVN_CHECK(d.network.params.has_value(), "a network kind without network parameters");
      network(*d.network.params);
    }
    // Trailing fields that are left out vanish entirely, without even an absent tag. An empty
    // optional within the chosen range still writes its tag.
    if (options_.trailing == TrailingFields::None) return;
    optional_f32(d.default_level);
    if (options_.trailing == TrailingFields::DefaultLevel) return;
    optional_f32(d.secondary_mix);
  }

  // Mutable so that the caller can move the buffer out; the placements are stored separately and
  // stay usable afterwards.
  std::vector<uint8_t>& bytes() { return w_.bytes(); }
  const std::vector<PlacedTensor>& placed() const { return placed_; }
  uint64_t data_region_len() const { return cursor_; }

 private:
  void optional_f32(const std::optional<float>& v) {
    w_.tag(v.has_value());
    if (v) w_.f32(*v);
  }

  // Offsets are relative to the data region, so they do not depend on how long the definition or
  // header turns out. With a first tensor of 5 floats the range is 0 to 20 and the next tensor
  // starts at 64.
  void tensor(const TensorView& t) {
    const uint64_t start = align_up(cursor_);
    const uint64_t end = start + t.len * sizeof(float);
    placed_.push_back({t.data, t.len, start});
    cursor_ = end;
    uint64_t written_start = start, written_end = end;
    // The hook changes only the range written into the definition. Placement and cursor_ keep the
    // real values, so later tensors and the data itself do not move.
    if (options_.adjust_tensor_range) {
      options_.adjust_tensor_range(placed_.size() - 1, written_start, written_end);
    }
    w_.varint(written_start);
    w_.varint(written_end);
    w_.varint(t.rank);
    for (uint64_t d : t.shape) w_.varint(d);
    for (uint64_t s : t.strides) w_.varint(s);
  }

  void optional_tensor(const OptionalTensor& t) {
    w_.tag(t.has_value());
    if (t) tensor(*t);
  }

  void conv(const Conv2dParams& c) {
    tensor(c.weight);
    optional_tensor(c.bias);
  }

  void norm(const BatchNorm2dParams& n) {
    tensor(n.scale);
    tensor(n.shift);
    tensor(n.running_mean);
    tensor(n.running_var);
  }

  void conv_norm_act(const Conv2dNormActParams& c) {
    conv(c.conv);
    w_.tag(c.pointwise.has_value());
    if (c.pointwise) conv(*c.pointwise);
    w_.tag(c.norm.has_value());
    if (c.norm) norm(*c.norm);
  }

  // The norm is mandatory here and gets no tag, unlike in conv_norm_act; adding one would shift
  // everything that follows.
  void pixel_shuffle(const Conv2dNormActPixelShuffleParams& c) {
    conv(c.conv);
    w_.tag(c.pointwise.has_value());
    if (c.pointwise) conv(*c.pointwise);
    norm(c.norm);
  }

  void grouped_linear(const GroupedLinearParams& g) {
    w_.varint(g.groups);
    // Every slot of the fixed array writes a tag, filled or not, whatever groups says. The GRU
    // layers below follow the same scheme.
    for (const auto& entry : g.group) {
      w_.tag(entry.has_value());
      if (!entry) continue;
      tensor(entry->weight);
      optional_tensor(entry->bias);
    }
  }

  void squeezed_gru(const SqueezedGruParams& s) {
    grouped_linear(s.linear_in);
    w_.varint(s.gru.num_layers);
    for (const auto& layer : s.gru.layers) {
      w_.tag(layer.has_value());
      if (!layer) continue;
      tensor(layer->weight_ih);
      tensor(layer->weight_hh);
      optional_tensor(layer->bias_ih);
      optional_tensor(layer->bias_hh);
    }
    w_.tag(s.linear_out.has_value());
    if (s.linear_out) grouped_linear(*s.linear_out);
  }

  // Field order is the format: nothing in the output names a field, so any reordering changes the
  // meaning of the bytes.
  void network(const DfNetParams& n) {
    w_.varint(n.fft_size);
    w_.varint(n.hop_size);
    w_.varint(n.erb_bands);
    w_.varint(n.df_bins);
    w_.varint(n.df_order);
    w_.varint(n.df_lookahead);
    w_.varint(n.conv_lookahead);
    w_.varint(n.input_kernel[0]);
    w_.varint(n.input_kernel[1]);
    w_.varint(n.kernel[0]);
    w_.varint(n.kernel[1]);
    w_.varint(n.channels);
    w_.boolean(n.separable);
    w_.varint(static_cast<uint32_t>(n.upsampling));
    w_.varint(n.embedding_size);
    w_.varint(n.encoder_gru_layers);
    w_.varint(n.erb_gru_layers);
    w_.varint(n.df_gru_layers);
    w_.varint(n.linear_groups);
    w_.varint(static_cast<uint32_t>(n.mask_activation));
    w_.varint(static_cast<uint32_t>(n.df_activation));

    tensor(n.erb_filterbank);
    conv_norm_act(n.erb_conv0);
    conv_norm_act(n.erb_conv1);
    conv_norm_act(n.erb_conv2);
    conv_norm_act(n.erb_conv3);
    conv_norm_act(n.df_conv0);
    conv_norm_act(n.df_conv1);
    grouped_linear(n.df_embedding);
    squeezed_gru(n.encoder_gru);
    squeezed_gru(n.erb_gru);
    conv_norm_act(n.erb_path3);
    conv_norm_act(n.erb_up3);
    conv_norm_act(n.erb_path2);
    pixel_shuffle(n.erb_up2);
    conv_norm_act(n.erb_path1);
    pixel_shuffle(n.erb_up1);
    conv_norm_act(n.erb_path0);
    conv_norm_act(n.erb_out);
    squeezed_gru(n.df_gru);
    conv_norm_act(n.df_path);
    grouped_linear(n.df_out);
    tensor(n.erb_inverse);
  }

  const WriteOptions& options_;
  ByteWriter w_;
  std::vector<PlacedTensor> placed_;
  uint64_t cursor_ = 0;
};

std::vector<uint8_t> build_header(std::string_view model_id, uint64_t body_len, uint32_t body_crc,
                                  const WriteOptions& options, bool& header_crc_widened) {
  ByteWriter h;
  for (uint8_t b : kModelFileMagic) h.u8(b);
  if (options.long_format_version) {
    h.varint_with_marker(options.format_version, 251);
  } else {
    h.varint(options.format_version);
  }
  h.string(model_id);
  // An override replaces the length before the header CRC is taken, so that CRC still matches the
  // header.
  h.varint(options.body_len_override.value_or(body_len));
  h.varint(body_crc);
  // Covers the magic through body_crc. The CRC field itself, the extra bytes appended after it and
  // the two-byte length prefix are outside.
  const uint32_t header_crc = crc32_ieee(h.bytes().data(), h.size());
  // Only a CRC below 2^16 has a wider form that a reader accepts.
  header_crc_widened = options.widen_header_crc && header_crc <= 0xffff;
  if (header_crc_widened) {
    // Goes one size above the shortest form: 200 takes marker 251 and 3 bytes instead of 1, while
    // 300, which already needs 251, takes 252 and 5 bytes.
    h.varint_with_marker(header_crc, header_crc < 251 ? 251 : 252);
  } else {
    h.varint(header_crc);
  }
  h.append(options.extra_header_bytes);
  // The length is stored in two bytes at the start of the file.
  CVN_CHECK(h.size() <= 0xffff, "model header of %zu bytes", h.size());
  return std::move(h.bytes());
}

// Builds the container around a definition; the data region is given by its
// length, its CRC and a function that writes it into place.
WrittenModelFile assemble(std::string_view model_id, std::vector<uint8_t> definition,
                          uint64_t data_region_len, uint32_t data_region_crc,
                          const std::function<void(uint8_t*)>& write_data_region,
                          const WriteOptions& options) {
  // Appended before the length is taken, so the extra bytes count towards definition_len and the
  // body CRC.
  definition.insert(definition.end(), options.extra_definition_bytes.begin(),
                    options.extra_definition_bytes.end());
  const uint64_t definition_len = definition.size();
  CVN_CHECK(definition_len <= 0xffffffffu, "definition of %zu bytes", definition.size());

  // The padding depends on header_len and header_len on the body's length and
  // CRC, so settle them together; this converges in a step or two. In the rare
  // case that two lengths alternate, the longer one is kept and the shorter
  // header filled up with ignored zero bytes after header_crc.
  uint64_t header_len = 0;
  std::vector<uint8_t> header;
  std::vector<uint8_t> prefix;  // definition_len, definition, padding
  uint64_t padding = 0;
  bool header_crc_widened = false;
  for (int attempt = 0;; ++attempt) {
    CVN_CHECK(attempt < 64, "model header length does not settle");
    // The 6 is the two-byte header length plus the four-byte definition length. With a 30-byte
    // header and a 100-byte definition, 136 rounds up to 192, giving 56 bytes of padding.
    padding = options.omit_padding
                  ? 0
                  : align_up(6 + header_len + definition_len) - (6 + header_len + definition_len);
    ByteWriter p;
    p.fixed_le(definition_len, 4);
    p.append(definition);
    for (uint64_t i = 0; i < padding; ++i) p.u8(0);
    prefix = std::move(p.bytes());
    const uint64_t body_len = prefix.size() + data_region_len;
    // Combines the prefix CRC with the known CRC of the data region, so a repeated attempt never
    // rereads the weights.
    const uint32_t body_crc =
        crc32_concat(crc32_ieee(prefix.data(), prefix.size()), data_region_crc, data_region_len);
    header = build_header(model_id, body_len, body_crc, options, header_crc_widened);
    // The padding was computed for header_len, so it holds only if the header came out at that
    // length. The first attempt assumes 0 and thus always needs a second.
    if (header.size() == header_len) break;
    if (attempt >= 4 && header.size() < header_len) {
      // The padding already fits the longer length, and the header CRC does not cover the fill, so
      // nothing has to be recomputed.
      header.resize(header_len, 0);
      break;
    }
    header_len = header.size();
  }

  WrittenModelFile out;
  ModelFileLayout& layout = out.layout;
  layout.header_len = header_len;
  layout.definition_len = definition_len;
  layout.padding = padding;
  layout.header_crc_widened = header_crc_widened;
  // A multiple of 64 unless padding is omitted. As the buffer itself starts on such a boundary,
  // tensors aligned within the region are then aligned in memory too.
  layout.data_region_offset = 2 + header_len + prefix.size();
  layout.data_region_len = data_region_len;
  layout.file_len = layout.data_region_offset + data_region_len;
  // The buffer starts zero-filled, and write_data_region relies on this for gaps and for tensors
  // without data.
  out.bytes = AlignedBytes(layout.file_len);
  uint8_t* f = out.bytes.data();
  f[0] = static_cast<uint8_t>(header_len);
  f[1] = static_cast<uint8_t>(header_len >> 8);
  std::memcpy(f + 2, header.data(), header.size());
  std::memcpy(f + 2 + header_len, prefix.data(), prefix.size());
  write_data_region(f + layout.data_region_offset);
  return out;
}

}  // namespace

WrittenModelFile write_model_file(std::string_view model_id, const ModelDefinition& definition,
                                  const WriteOptions& options) {
  DefinitionSerializer s(options);
  s.definition(definition);
  const auto& placed = s.placed();
  const uint64_t region_len = s.data_region_len();

  // CRC of the data region as it will be laid out, without building it twice.
  static constexpr uint8_t kZeros[4096] = {};
  auto crc_zeros = [](uint32_t crc, uint64_t n) {
    while (n > 0) {
      const uint64_t chunk = std::min<uint64_t>(n, sizeof kZeros);
      crc = crc32_update(crc, kZeros, chunk);
      n -= chunk;
    }
    return crc;
  };
  uint32_t region_crc = 0;
  uint64_t cursor = 0;
  for (const PlacedTensor& t : placed) {
    // Hashes the alignment gap before the tensor, such as the 44 zero bytes between 20 and 64.
    region_crc = crc_zeros(region_crc, t.start - cursor);
    const uint64_t bytes = t.len * sizeof(float);
    region_crc = t.data ? crc32_update(region_crc, reinterpret_cast<const uint8_t*>(t.data), bytes)
                        : crc_zeros(region_crc, bytes);
    cursor = t.start + bytes;
  }

  // Moving the bytes out leaves s and its placement list alive, which the callback still reads.
  WrittenModelFile out = assemble(
      model_id, std::move(s.bytes()), region_len, region_crc,
      [&](uint8_t* region) {
        for (const PlacedTensor& t : placed) {
          if (t.data && t.len) std::memcpy(region + t.start, t.data, t.len * sizeof(float));
        }
      },
      options);
  out.layout.tensor_count = placed.size();
  return out;
}

// Takes the definition as opaque bytes, so options that steer serialization, such as trailing and
// adjust_tensor_range, have no effect, and tensor_count is not set.
WrittenModelFile write_model_container(std::string_view model_id,
                                       std::span<const uint8_t> definition,
                                       std::span<const uint8_t> data_region,
                                       const WriteOptions& options) {
  return assemble(
      model_id, std::vector<uint8_t>(definition.begin(), definition.end()), data_region.size(),
      crc32_ieee(data_region.data(), data_region.size()),
      [&](uint8_t* region) {
        if (!data_region.empty()) std::memcpy(region, data_region.data(), data_region.size());
      },
      options);
}

}  // namespace corvane::model
