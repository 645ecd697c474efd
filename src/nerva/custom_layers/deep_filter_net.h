#pragma once

#include <memory>
#include <string>
#include <variant>

#include "model/bf16_weights.h"
#include "model/model_file.h"
#include "nerva/bf16_panels.h"
#include "nerva/custom_layers/spectral_layers.h"

namespace corvane::nerva {

// The streaming deep-filtering network, assembled from a model definition:
// band features and spectrum features feed a convolutional encoder and a
// recurrent embedding; a band decoder predicts one gain per band and a
// deep-filter decoder a complex filter for the lowest bins.
class DfNet {
 public:
  using AssemblyResult = std::variant<std::unique_ptr<DfNet>, std::string>;

  // Refuses (with a message) a definition the network cannot run. The weights
  // are borrowed: the definition's bytes must outlive the network, and so
  // must `bf16`, the file's bfloat16 weights, which the large products read
  // when given. With `panels`, the products of the bfloat16 weights also get
  // the panel form that products of several streams read (kept there, so it
  // must outlive the network too).
  static AssemblyResult assemble(const model::DfNetParams& params, uint64_t num_bins,
                                 const model::Bf16Weights* bf16 = nullptr, Bf16Panels* panels = nullptr);

  // window [B, 2, F, K], oldest frame first -> enhanced frame c, [B, 2, F, 1]
  // in the heap arena. Advances the recurrent states by one step. B streams
  // run together, each on its own row of every recurrent state; the first
  // call fixes the most rows a later one may have.
  Tensor forward(Arenas& arenas, const Tensor& window);
  void reset();
  // The recurrent state of one stream of a batch: zeroed, or taken over from
  // another row (a stream moving to a lower row when one leaves).
  void reset_stream(uint64_t row);
  void move_stream(uint64_t from, uint64_t to);

  float wnorm() const { return wnorm_; }
  uint64_t feature_start() const { return feature_start_; }
  uint64_t feature_end() const { return feature_end_; }
  uint64_t current_frame() const { return current_; }
  uint64_t num_bins() const { return num_bins_; }
  uint64_t df_order() const { return df_order_; }

 private:
  DfNet() = default;
  friend class DfNetAssembler;

  uint64_t num_bins_ = 0, erb_bands_ = 0, df_bins_ = 0, df_order_ = 0, channels_ = 0;
  float wnorm_ = 1.0f;
  uint64_t feature_start_ = 0, feature_end_ = 0, current_ = 0;

  std::unique_ptr<ErbFeatures> erb_features_;
  std::unique_ptr<Conv2dNormAct> erb_conv0_, erb_conv1_, erb_conv2_, erb_conv3_, df_conv0_, df_conv1_;
  std::unique_ptr<GroupedLinear> df_embedding_;
  std::unique_ptr<SqueezedGru> encoder_gru_;
  std::unique_ptr<ErbDecoder> erb_decoder_;
  std::unique_ptr<DfDecoder> df_decoder_;
  std::unique_ptr<ErbMask> erb_mask_;
};

}  // namespace corvane::nerva
