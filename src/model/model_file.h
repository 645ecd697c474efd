#pragma once

// The model file container: a checksummed header, a compact serialized
// definition and a 64-byte aligned region of little-endian f32 weights.
// Parsing never copies weights: every tensor of the definition is a read-only
// view into the caller's bytes, which must outlive the parse result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane::model {

inline constexpr uint64_t kModelFileAlignment = 64;
inline constexpr std::array<uint8_t, 5> kModelFileMagic = {0xa1, 0xc0, 0x05, 0x71, 0xc5};
inline constexpr uint32_t kSupportedFormatVersion = 1;

// A read-only view of f32 weights inside a model file's data region. Shape and
// strides are right-aligned in four slots and are taken from the file as they
// stand; `len` is the element count of the byte range, which the reader checked.
struct TensorView {
  const float* data = nullptr;
  uint64_t len = 0;
  uint64_t rank = 0;
  std::array<uint64_t, 4> shape{1, 1, 1, 1};
  std::array<uint64_t, 4> strides{1, 1, 1, 1};
};

// True when rank is 1..4, the leading slots hold 1, the strides are the
// contiguous row-major strides of the shape and the shape covers exactly `len`
// elements. The reader does not insist on this; whoever turns views into
// engine tensors must, so that no index can leave the view.
bool is_well_formed(const TensorView& view);

using OptionalTensor = std::optional<TensorView>;

enum class Activation : uint32_t { ReLU = 0, Sigmoid = 1, Tanh = 2, Linear = 3 };
enum class UpsampleConv : uint32_t { PixelShuffle = 0, Transposed = 1 };
// Index 2 carries the same network as index 1; the index is kept as found.
enum class ModelNetworkKind : uint32_t { None = 0, DfNet = 1, DfNetAlt = 2 };

struct Conv2dParams {
  TensorView weight;  // [out, in / groups * kt * kf]
  OptionalTensor bias;
};

struct BatchNorm2dParams {
  TensorView scale;
  TensorView shift;
  TensorView running_mean;
  TensorView running_var;
};

struct Conv2dNormActParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  std::optional<BatchNorm2dParams> norm;
};

struct Conv2dNormActPixelShuffleParams {
  Conv2dParams conv;
  std::optional<Conv2dParams> pointwise;
  BatchNorm2dParams norm;
};

struct LinearParams {
  TensorView weight;  // [in, out]
  OptionalTensor bias;
};

inline constexpr int kMaxLinearGroups = 8;
inline constexpr int kMaxGruLayers = 2;

struct GroupedLinearParams {
  uint64_t groups = 0;
  std::array<std::optional<LinearParams>, kMaxLinearGroups> group;
};

struct GruLayerParams {
  TensorView weight_ih;
  TensorView weight_hh;
  OptionalTensor bias_ih;
  OptionalTensor bias_hh;
};

struct GruParams {
  uint64_t num_layers = 0;
  std::array<std::optional<GruLayerParams>, kMaxGruLayers> layers;
};

struct SqueezedGruParams {
  GroupedLinearParams linear_in;
  GruParams gru;
  std::optional<GroupedLinearParams> linear_out;
};

struct DfNetParams {
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
  uint64_t erb_bands = 0;
  uint64_t df_bins = 0;
  uint64_t df_order = 0;
  uint64_t df_lookahead = 0;
  uint64_t conv_lookahead = 0;
  std::array<uint64_t, 2> input_kernel{};  // (time, frequency)
  std::array<uint64_t, 2> kernel{};        // (time, frequency)
  uint64_t channels = 0;
  bool separable = false;
  UpsampleConv upsampling = UpsampleConv::PixelShuffle;
  uint64_t embedding_size = 0;
  uint64_t encoder_gru_layers = 0;
  uint64_t erb_gru_layers = 0;
  uint64_t df_gru_layers = 0;
  uint64_t linear_groups = 0;
  Activation mask_activation = Activation::Sigmoid;
  Activation df_activation = Activation::Tanh;

  TensorView erb_filterbank;  // [num_bins, erb_bands]
  Conv2dNormActParams erb_conv0;
  Conv2dNormActParams erb_conv1;
  Conv2dNormActParams erb_conv2;
  Conv2dNormActParams erb_conv3;
  Conv2dNormActParams df_conv0;
  Conv2dNormActParams df_conv1;
  GroupedLinearParams df_embedding;
  SqueezedGruParams encoder_gru;
  SqueezedGruParams erb_gru;
  Conv2dNormActParams erb_path3;
  Conv2dNormActParams erb_up3;
  Conv2dNormActParams erb_path2;
  Conv2dNormActPixelShuffleParams erb_up2;
  Conv2dNormActParams erb_path1;
  Conv2dNormActPixelShuffleParams erb_up1;
  Conv2dNormActParams erb_path0;
  Conv2dNormActParams erb_out;
  SqueezedGruParams df_gru;
  Conv2dNormActParams df_path;
  GroupedLinearParams df_out;
  TensorView erb_inverse;  // [erb_bands, num_bins]
};

struct ModelNetwork {
  ModelNetworkKind kind = ModelNetworkKind::None;
  std::optional<DfNetParams> params;  // present exactly when kind is not None
};

struct ModelDefinition {
  uint64_t state_bytes = 0;
  uint64_t stack_arena_bytes = 0;
  uint64_t heap_arena_bytes = 0;
  uint32_t native_sample_rate = 0;
  uint32_t num_bins = 0;
  uint32_t lookahead_hops = 0;
  ModelNetwork network;
  std::optional<float> default_level;
  std::optional<float> secondary_mix;
};

struct ParsedModelFile {
  ModelDefinition definition;
  std::string model_id;
  uint32_t format_version = 0;
  uint64_t body_len = 0;
  uint32_t body_crc = 0;
  uint32_t header_crc = 0;
  uint16_t header_len = 0;
  uint32_t definition_len = 0;
  uint64_t data_region_offset = 0;
  const uint8_t* file_data = nullptr;  // every tensor view points in here
  uint64_t file_len = 0;
};

enum class ModelFileErrorKind {
  Unaligned,  // expected: the required alignment
  Decode,     // see DecodeFailure
  BadMagic,
  UnsupportedVersion,  // expected 1, found the version
  HeaderChecksumMismatch,
  LengthMismatch,  // expected 2 + header_len + body_len, found the length given
  BodyChecksumMismatch,
};

enum class DecodeFailure {
  None,
  UnexpectedEnd,        // missing_bytes
  InvalidVarintMarker,  // found: the marker byte
  InvalidBool,          // found: the byte
  InvalidOptionalTag,   // subject: the optional record, found: the tag
  InvalidUtf8,
  UnknownVariant,  // subject: the type name, found: the index
  Message,         // subject: one of the fixed messages below
};

inline constexpr const char* kTrailingDefinitionBytes =
    "Trailing bytes in model definition section";
inline constexpr const char* kTensorOutsideDataRegion = "Tensor offsets outside of data region";
inline constexpr const char* kTensorLengthNotMultiple =
    "Tensor byte length is not a multiple of element size";
inline constexpr const char* kTensorMisaligned = "Tensor data is not properly aligned";

struct ModelFileError {
  ModelFileErrorKind kind = ModelFileErrorKind::Decode;
  DecodeFailure decode = DecodeFailure::None;
  const char* subject = nullptr;  // static text: type name, optional record or fixed message
  uint64_t expected = 0;
  uint64_t found = 0;
  uint64_t missing_bytes = 0;

  std::string describe() const;
};

class ModelFileResult {
 public:
  ModelFileResult(ParsedModelFile file) : value_(std::move(file)) {}
  ModelFileResult(ModelFileError error) : value_(error) {}

  bool ok() const { return std::holds_alternative<ParsedModelFile>(value_); }
  const ParsedModelFile& file() const& { return std::get<ParsedModelFile>(value_); }
  ParsedModelFile&& file() && { return std::get<ParsedModelFile>(std::move(value_)); }
  const ModelFileError& error() const { return std::get<ModelFileError>(value_); }

 private:
  std::variant<ParsedModelFile, ModelFileError> value_;
};

// Parses and validates a complete model file at `data` (which must be 64-byte
// aligned). The bytes must stay valid and unchanged while the result is used.
ModelFileResult parse_model_file(const uint8_t* data, uint64_t len);

// Calls `visit(const TensorView&)` for every tensor of the network, present
// optional ones included, in definition order.
template <typename Visit>
void for_each_tensor(const DfNetParams& net, Visit&& visit);

}  // namespace corvane::model

#include "model/model_file_visit.inc"
