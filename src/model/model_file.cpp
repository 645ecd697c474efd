/*
 * Turns the bytes of a model file into a ParsedModelFile without copying the weights.
 * parse_model_file checks alignment, header, checksums and lengths first and only then decodes the
 * definition record, where read_tensor turns byte offsets into pointers within the data region.
 * Decoding runs through Reader, which keeps the first error until the caller asks for it, and the
 * data region reaches read_tensor through a thread-local context rather than a parameter. The
 * resulting views point into the caller's buffer, which must therefore outlive them.
 * is_well_formed is a separate test of a view's shape that parsing does not run.
 */
#include "model/model_file.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/panic.h"
#include "model/checksum.h"
#include "model/utf8.h"

namespace corvane::model {

// Weights are used in place, so the file's little-endian floats must be the
// machine's own.
static_assert(std::endian::native == std::endian::little);

namespace {

// A first byte below 251 is the value itself; these markers announce a little-endian value of 2, 4
// or 8 bytes.
constexpr uint8_t kMarkerU16 = 251;
constexpr uint8_t kMarkerU32 = 252;
constexpr uint8_t kMarkerU64 = 253;

ModelFileError decode_error(DecodeFailure failure) {
  ModelFileError e;
  e.kind = ModelFileErrorKind::Decode;
  e.decode = failure;
  return e;
}

ModelFileError ended_early(uint64_t missing) {
  ModelFileError e = decode_error(DecodeFailure::UnexpectedEnd);
  e.missing_bytes = missing;
  return e;
}

ModelFileError fixed_message(const char* message) {
  ModelFileError e = decode_error(DecodeFailure::Message);
  e.subject = message;
  return e;
}

ModelFileError simple_error(ModelFileErrorKind kind, uint64_t expected = 0, uint64_t found = 0) {
  ModelFileError e;
  e.kind = kind;
  e.expected = expected;
  e.found = found;
  return e;
}

// Reads a bounded byte range. The first failure sticks: later reads return
// zeros without advancing, so the decoders below can read a whole record and
// check once. All loops of the decoders are of fixed length, so a failed
// decode still terminates quickly.
class Reader {
 public:
  Reader(const uint8_t* data, uint64_t len) : data_(data), len_(len) {}

  bool failed() const { return failed_; }
  const ModelFileError& error() const { return error_; }
  uint64_t consumed() const { return pos_; }
  uint64_t remaining() const { return len_ - pos_; }

  void fail(const ModelFileError& error) {
    if (failed_) return;
    failed_ = true;
    error_ = error;
  }

  const uint8_t* take(uint64_t n) {
    if (failed_) return nullptr;
    // Compared with remaining() because pos_ + n could wrap for a large n read from the file.
    // Asking for 8 bytes with 3 left reports 5 missing.
    if (n > remaining()) {
      fail(ended_early(n - remaining()));
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p ? *p : 0;
  }

  uint64_t fixed_le(uint64_t n) {
    const uint8_t* p = take(n);
    if (!p) return 0;
    uint64_t v = 0;
    // n must be at most 8, or the shift would reach the width of v.
    for (uint64_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }

  // Bytes 251, 44, 1 decode to 44 + 256 = 300. A longer form than needed is accepted, so 251, 5, 0
  // is 5. With u32_field set, marker 253 is refused, which is what lets u32 narrow the result
  // without losing bits.
  uint64_t varint(bool u32_field) {
    const uint8_t marker = u8();
    if (failed_) return 0;
    if (marker < kMarkerU16) return marker;
    if (marker == kMarkerU16) return fixed_le(2);
    if (marker == kMarkerU32) return fixed_le(4);
    if (marker == kMarkerU64 && !u32_field) return fixed_le(8);
    ModelFileError e = decode_error(DecodeFailure::InvalidVarintMarker);
    e.found = marker;
    fail(e);
    return 0;
  }
  uint64_t u64() { return varint(false); }
  uint32_t u32() { return static_cast<uint32_t>(varint(true)); }

  bool boolean() {
    const uint8_t b = u8();
    if (b > 1) {
      ModelFileError e = decode_error(DecodeFailure::InvalidBool);
      e.found = b;
      fail(e);
    }
    return b == 1;
  }

  float f32() {
    const uint8_t* p = take(4);
    float v = 0.0f;
    if (p) std::memcpy(&v, p, 4);
    return v;
  }

  // Reads an optional's tag; true when the value follows.
  bool present(const char* what) {
    const uint8_t tag = u8();
    if (tag > 1) {
      ModelFileError e = decode_error(DecodeFailure::InvalidOptionalTag);
      e.subject = what;
      e.found = tag;
      fail(e);
    }
    return tag == 1;
  }

  // variant_count must equal the number of enumerators, since callers cast the result straight to
  // an enum. Any failure returns 0, so an index out of range never reaches that cast.
  uint32_t variant(const char* type_name, uint32_t variant_count) {
    const uint32_t index = u32();
    if (!failed_ && index >= variant_count) {
      ModelFileError e = decode_error(DecodeFailure::UnknownVariant);
      e.subject = type_name;
      e.found = index;
      fail(e);
    }
    return failed_ ? 0 : index;
  }

 private:
  const uint8_t* data_;
  uint64_t len_;
  // Never exceeds len_, so remaining() cannot wrap.
  uint64_t pos_ = 0;
  bool failed_ = false;
  ModelFileError error_;
};

// Where tensor records resolve to while a definition is decoded. One per
// thread, so that files can be parsed concurrently, and set only for the
// duration of one definition decode.
struct DecodingContext {
  const uint8_t* data_region = nullptr;
  uint64_t data_region_len = 0;
  bool active = false;
};
thread_local DecodingContext t_decoding;

// Sets the context for one decode and clears it on every way out, exceptions included. A second
// scope on the same thread would redirect the outer decode's offsets, hence the check.
class DecodingScope {
 public:
  DecodingScope(const uint8_t* region, uint64_t len) {
    CVN_CHECK(!t_decoding.active, "model definition decode started while another is in progress");
    t_decoding = {region, len, true};
  }
  ~DecodingScope() { t_decoding = {}; }
  DecodingScope(const DecodingScope&) = delete;
  DecodingScope& operator=(const DecodingScope&) = delete;
};

// A record is start and end as byte offsets into the data region, then the rank, the shape and the
// strides. Start 16 and end 64 give 12 floats at region + 16. Rank, shape and strides are stored
// as read; is_well_formed is what tests them.
TensorView read_tensor(Reader& r) {
  TensorView view;
  const uint64_t start = r.u64();
  const uint64_t end = r.u64();
  if (r.failed()) return view;
  CVN_CHECK(t_decoding.active, "tensor record read outside of a definition decode");
  // This test comes first: once start <= end <= region length is settled, the subtraction and the
  // pointer below stay in range.
  if (end < start || end > t_decoding.data_region_len) {
    r.fail(fixed_message(kTensorOutsideDataRegion));
    return view;
  }
  if ((end - start) % sizeof(float) != 0) {
    r.fail(fixed_message(kTensorLengthNotMultiple));
    return view;
  }
  const uint8_t* first = t_decoding.data_region + start;
  // The weights are read in place as floats, so the real address has to be aligned, not just the
  // offset.
  if (reinterpret_cast<uintptr_t>(first) % alignof(float) != 0) {
    r.fail(fixed_message(kTensorMisaligned));
    return view;
  }
  view.data = reinterpret_cast<const float*>(first);
  view.len = (end - start) / sizeof(float);
  view.rank = r.u64();
  for (auto& d : view.shape) d = r.u64();
  for (auto& s : view.strides) s = r.u64();
  return view;
}

OptionalTensor read_optional_tensor(Reader& r) {
  if (!r.present("Tensor")) return std::nullopt;
  return read_tensor(r);
}

Conv2dParams read_conv(Reader& r) {
  Conv2dParams c;
  c.weight = read_tensor(r);
  c.bias = read_optional_tensor(r);
  return c;
}

std::optional<Conv2dParams> read_optional_conv(Reader& r) {
  if (!r.present("Conv2dParams")) return std::nullopt;
  return read_conv(r);
}

BatchNorm2dParams read_norm(Reader& r) {
  BatchNorm2dParams n;
  n.scale = read_tensor(r);
  n.shift = read_tensor(r);
  n.running_mean = read_tensor(r);
  n.running_var = read_tensor(r);
  return n;
}

Conv2dNormActParams read_conv_norm_act(Reader& r) {
  Conv2dNormActParams c;
  c.conv = read_conv(r);
  c.pointwise = read_optional_conv(r);
  if (r.present("BatchNorm2dParams")) c.norm = read_norm(r);
  return c;
}

Conv2dNormActPixelShuffleParams read_pixel_shuffle(Reader& r) {
  Conv2dNormActPixelShuffleParams c;
  c.conv = read_conv(r);
  c.pointwise = read_optional_conv(r);
  c.norm = read_norm(r);
  return c;
}

GroupedLinearParams read_grouped_linear(Reader& r) {
  GroupedLinearParams g;
  g.groups = r.u64();
  // Every slot of the fixed array has a tag in the file, used or not, so an absent group skips
  // only its body. groups is stored as read and does not limit the loop.
  for (auto& entry : g.group) {
    if (!r.present("LinearParams")) continue;
    LinearParams l;
    l.weight = read_tensor(r);
    l.bias = read_optional_tensor(r);
    entry = l;
  }
  return g;
}

SqueezedGruParams read_squeezed_gru(Reader& r) {
  SqueezedGruParams s;
  s.linear_in = read_grouped_linear(r);
  s.gru.num_layers = r.u64();
  // As with the linear groups, an absent layer still takes one tag byte, and num_layers does not
  // steer the loop.
  for (auto& layer : s.gru.layers) {
    if (!r.present("GruLayerParams")) continue;
    GruLayerParams l;
    l.weight_ih = read_tensor(r);
    l.weight_hh = read_tensor(r);
    l.bias_ih = read_optional_tensor(r);
    l.bias_hh = read_optional_tensor(r);
    layer = l;
  }
  if (r.present("GroupedLinearParams")) s.linear_out = read_grouped_linear(r);
  return s;
}

std::array<uint64_t, 2> read_pair(Reader& r) {
  const uint64_t a = r.u64();
  const uint64_t b = r.u64();
  return {a, b};
}

// Fields carry no names in the file, so this sequence is the format: moving a line would make
// later fields read the wrong bytes.
void read_df_net(Reader& r, DfNetParams& n) {
  n.fft_size = r.u64();
  n.hop_size = r.u64();
  n.erb_bands = r.u64();
  n.df_bins = r.u64();
  n.df_order = r.u64();
  n.df_lookahead = r.u64();
  n.conv_lookahead = r.u64();
  n.input_kernel = read_pair(r);
  n.kernel = read_pair(r);
  n.channels = r.u64();
  n.separable = r.boolean();
  n.upsampling = static_cast<UpsampleConv>(r.variant("UpsampleConv", 2));
  n.embedding_size = r.u64();
  n.encoder_gru_layers = r.u64();
  n.erb_gru_layers = r.u64();
  n.df_gru_layers = r.u64();
  n.linear_groups = r.u64();
  n.mask_activation = static_cast<Activation>(r.variant("Activation", 4));
  n.df_activation = static_cast<Activation>(r.variant("Activation", 4));

  n.erb_filterbank = read_tensor(r);
  n.erb_conv0 = read_conv_norm_act(r);
  n.erb_conv1 = read_conv_norm_act(r);
  n.erb_conv2 = read_conv_norm_act(r);
  n.erb_conv3 = read_conv_norm_act(r);
  n.df_conv0 = read_conv_norm_act(r);
  n.df_conv1 = read_conv_norm_act(r);
  n.df_embedding = read_grouped_linear(r);
  n.encoder_gru = read_squeezed_gru(r);
  n.erb_gru = read_squeezed_gru(r);
  n.erb_path3 = read_conv_norm_act(r);
  n.erb_up3 = read_conv_norm_act(r);
  n.erb_path2 = read_conv_norm_act(r);
  n.erb_up2 = read_pixel_shuffle(r);
  n.erb_path1 = read_conv_norm_act(r);
  n.erb_up1 = read_pixel_shuffle(r);
  n.erb_path0 = read_conv_norm_act(r);
  n.erb_out = read_conv_norm_act(r);
  n.df_gru = read_squeezed_gru(r);
  n.df_path = read_conv_norm_act(r);
  n.df_out = read_grouped_linear(r);
  n.erb_inverse = read_tensor(r);
}

std::optional<float> read_optional_f32(Reader& r) {
  if (!r.present("f32")) return std::nullopt;
  return r.f32();
}

void read_definition(Reader& r, ModelDefinition& d) {
  d.state_bytes = r.u64();
  d.stack_arena_bytes = r.u64();
  d.heap_arena_bytes = r.u64();
  d.native_sample_rate = r.u32();
  d.num_bins = r.u32();
  d.lookahead_hops = r.u32();
  d.network.kind = static_cast<ModelNetworkKind>(r.variant("ModelNetwork", 3));
  // Every kind except None is followed by the same record, so DfNet and DfNetAlt share this path.
  if (d.network.kind != ModelNetworkKind::None) {
    d.network.params.emplace();
    read_df_net(r, *d.network.params);
  }
  // Older writers stop after the network or after the default level.
  if (r.failed() || r.remaining() == 0) return;
  d.default_level = read_optional_f32(r);
  if (r.failed() || r.remaining() == 0) return;
  // Bytes after this field are left unread, and parse_model_file rejects them by its consumed()
  // test.
  d.secondary_mix = read_optional_f32(r);
}

// Length of the shortest varint that encodes `value`.
uint64_t shortest_varint_len(uint64_t value) {
  // The marker byte counts too: 250 takes 1 byte, 251 takes 3 and 70000 takes 5.
  if (value < kMarkerU16) return 1;
  if (value <= 0xffff) return 3;
  if (value <= 0xffffffff) return 5;
  return 9;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

// Checks run from the outside in and later ones rely on earlier ones, so their order also decides
// which error a file with several defects reports. The file's fields are filled completely only on
// success; otherwise just the error is returned.
ModelFileResult parse_model_file(const uint8_t* data, uint64_t len) {
  if (reinterpret_cast<uintptr_t>(data) % kModelFileAlignment != 0) {
    return simple_error(ModelFileErrorKind::Unaligned, kModelFileAlignment);
  }
  if (len < 2) return ended_early(2 - len);
  // Two little-endian bytes, so at most 65535: 44 and 1 make 300. That bound makes the narrowing
  // to uint16_t at the end lossless.
  const uint64_t header_len = uint64_t{data[0]} | (uint64_t{data[1]} << 8);
  if (header_len > len - 2) return ended_early(header_len - (len - 2));
  if (header_len < kModelFileMagic.size()) return ended_early(kModelFileMagic.size() - header_len);

  // The header fields after the magic, never read beyond the header.
  const uint64_t fields_offset = 2 + kModelFileMagic.size();
  Reader header(data + fields_offset, header_len - kModelFileMagic.size());
  ParsedModelFile file;
  file.format_version = header.u32();
  const uint64_t id_len = header.u64();
  // take returns null when id_len runs past the header, so the UTF-8 test has to ask failed()
  // first.
  const uint8_t* id_bytes = header.take(id_len);
  if (!header.failed() && !is_valid_utf8(id_bytes, id_len)) {
    header.fail(decode_error(DecodeFailure::InvalidUtf8));
  }
  file.body_len = header.u64();
  file.body_crc = header.u32();
  file.header_crc = header.u32();
  if (header.failed()) return header.error();

  // Compared only after the fields were read, so a header cut short reports a decode error even
  // when the magic is wrong too.
  if (std::memcmp(data + 2, kModelFileMagic.data(), kModelFileMagic.size()) != 0) {
    return simple_error(ModelFileErrorKind::BadMagic);
  }
  if (file.format_version != kSupportedFormatVersion) {
    return simple_error(ModelFileErrorKind::UnsupportedVersion, kSupportedFormatVersion,
                        file.format_version);
  }
  // The checksummed range ends where a shortest encoding of header_crc would
  // start; a longer encoding therefore fails the check.
  const uint64_t header_crc_end = fields_offset + header.consumed();
  // With the CRC field ending at offset 60 and a value that needs 5 bytes, the range ends at 55
  // and the checksum covers bytes 2 to 54.
  const uint64_t header_crc_start = header_crc_end - shortest_varint_len(file.header_crc);
  if (crc32_ieee(data + 2, header_crc_start - 2) != file.header_crc) {
    return simple_error(ModelFileErrorKind::HeaderChecksumMismatch);
  }
  // Compared without forming 2 + header_len + body_len, which a hostile
  // body_len could wrap around to the real length.
  if (file.body_len != len - 2 - header_len) {
    // The sum is only for the message, and saturates so that a huge body_len does not show up as a
    // small number.
    return simple_error(ModelFileErrorKind::LengthMismatch,
                        saturating_add(2 + header_len, file.body_len), len);
  }
  const uint64_t body_offset = 2 + header_len;
  if (file.body_len < 4) return ended_early(4 - file.body_len);
  const uint8_t* body = data + body_offset;
  // The body opens with the definition's length in four little-endian bytes, which are themselves
  // part of the body checksum.
  const uint64_t definition_len = uint64_t{body[0]} | (uint64_t{body[1]} << 8) |
                                  (uint64_t{body[2]} << 16) | (uint64_t{body[3]} << 24);
  if (definition_len > file.body_len - 4) return ended_early(definition_len - (file.body_len - 4));
  if (crc32_ieee(body, file.body_len) != file.body_crc) {
    return simple_error(ModelFileErrorKind::BodyChecksumMismatch);
  }
  const uint64_t definition_offset = body_offset + 4;
  const uint64_t definition_end = definition_offset + definition_len;
  // With an alignment of 64, a definition ending at 1000 would need 64 - 40 = 24 bytes of padding;
  // the outer modulo turns a full 64 into 0 when it already ends on a boundary. The offset counts
  // from data, itself aligned, so the region's address is aligned as well.
  const uint64_t padding =
      (kModelFileAlignment - definition_end % kModelFileAlignment) % kModelFileAlignment;
  if (len - definition_end < padding) return ended_early(padding - (len - definition_end));
  const uint64_t data_region_offset = definition_end + padding;

  Reader definition(data + definition_offset, definition_len);
  {
    DecodingScope scope(data + data_region_offset, len - data_region_offset);
    read_definition(definition, file.definition);
  }
  if (definition.failed()) return definition.error();
  if (definition.consumed() != definition_len) return fixed_message(kTrailingDefinitionBytes);

  file.model_id.assign(reinterpret_cast<const char*>(id_bytes), id_len);
  file.header_len = static_cast<uint16_t>(header_len);
  file.definition_len = static_cast<uint32_t>(definition_len);
  file.data_region_offset = data_region_offset;
  file.file_data = data;
  file.file_len = len;
  return file;
}

// Accepts 1 to 4 dimensions packed densely at the end of the four slots, with unused leading slots
// of 1. Shape {1, 1, 64, 9} with rank 2 needs strides 9 and 1 in the last two slots and len 576;
// strides of the unused slots are not looked at.
bool is_well_formed(const TensorView& v) {
  if (v.rank < 1 || v.rank > 4) return false;
  for (uint64_t slot = 0; slot < 4 - v.rank; ++slot) {
    if (v.shape[slot] != 1) return false;
  }
  uint64_t count = 1;
  for (int slot = 3; slot >= 0; --slot) {
    if (slot >= static_cast<int>(4 - v.rank) && v.strides[slot] != count) return false;
    // The zero test avoids a division by zero. A zero dimension makes count 0, so len must be 0
    // and so must the strides of the used slots before it.
    if (v.shape[slot] != 0 && count > std::numeric_limits<uint64_t>::max() / v.shape[slot]) {
      return false;
    }
    count *= v.shape[slot];
  }
  return count == v.len;
}

// Works in two levels: every kind except Decode returns from the first switch, and Decode leaves
// it to be described by its DecodeFailure.
std::string ModelFileError::describe() const {
  auto num = [](uint64_t v) { return std::to_string(v); };
  switch (kind) {
    case ModelFileErrorKind::Unaligned:
      return "model data is not aligned to " + num(expected) + " bytes";
    case ModelFileErrorKind::BadMagic:
      return "not a model file (bad magic)";
    case ModelFileErrorKind::UnsupportedVersion:
      return "unsupported model format version " + num(found) + ", expected " + num(expected);
    case ModelFileErrorKind::HeaderChecksumMismatch:
      return "model header checksum mismatch";
    case ModelFileErrorKind::LengthMismatch:
      return "model file length mismatch: expected " + num(expected) + ", found " + num(found);
    case ModelFileErrorKind::BodyChecksumMismatch:
      return "model body checksum mismatch";
    case ModelFileErrorKind::Decode:
      break;
  }
  switch (decode) {
    case DecodeFailure::UnexpectedEnd:
      return "model data ended early: " + num(missing_bytes) + " bytes missing";
    case DecodeFailure::InvalidVarintMarker:
      return "invalid varint marker " + num(found);
    case DecodeFailure::InvalidBool:
      return "invalid bool value " + num(found);
    case DecodeFailure::InvalidOptionalTag:
      return std::string("invalid tag ") + num(found) + " for optional " + subject;
    case DecodeFailure::InvalidUtf8:
      return "model identifier is not valid UTF-8";
    case DecodeFailure::UnknownVariant:
      return std::string("unknown variant index ") + num(found) + " of " + subject;
    case DecodeFailure::Message:
      return subject;
    case DecodeFailure::None:
      break;
  }
  return "model decode error";
}

}  // namespace corvane::model
