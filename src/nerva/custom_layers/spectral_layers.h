#pragma once

#include <memory>

#include "nerva/custom_layers/conv2d_norm_act.h"
#include "nerva/custom_layers/grouped_linear.h"
#include "nerva/custom_layers/squeezed_gru.h"

// The blocks around the generic layers of the deep-filtering network. A
// complex spectrum tensor is [1, 2, bins, frames]: plane 0 real, plane 1 imaginary.
namespace corvane::nerva {

// Band features: power per bin, pooled into bands, in decibels / 40.
// [1, 2, F, W] -> [1, 1, W, E].
class ErbFeatures {
 public:
  explicit ErbFeatures(const Tensor& filterbank);  // [F, E]
  Tensor forward(Arenas& arenas, const Tensor& spectrum) const;

 private:
  Tensor filterbank_;
};

// Band decoder: the band GRU's output reshaped to [1, C, 1, E/4], then three
// upsampling stages fed by the encoder's skip paths, then the mask layer.
struct ErbDecoderLayers {
  std::unique_ptr<SqueezedGru> gru;  // with linear out H -> C*E/4
  std::unique_ptr<Conv2dNormAct> path3, up3, path2, path1, path0, out;
  std::unique_ptr<Conv2dNormActPixelShuffle> up2, up1;
};

class ErbDecoder {
 public:
  ErbDecoder(ErbDecoderLayers layers, uint64_t channels, uint64_t erb_bands);
  // emb [1, 1, H] (consumed); e0..e3 borrowed -> band mask [1, 1, 1, E].
  Tensor forward(Arenas& arenas, Tensor embedding, const Tensor& e0, const Tensor& e1, const Tensor& e2,
                 const Tensor& e3);
  void reset() { layers_.gru->reset(); }
  SqueezedGru& gru() { return *layers_.gru; }

 private:
  ErbDecoderLayers layers_;
  uint64_t erb_bands_;
};

// Expands band gains (floored at 1e-4) to bins and scales a spectrum frame.
class ErbMask {
 public:
  static constexpr float kMinGain = 1e-4f;
  explicit ErbMask(const Tensor& inverse);  // [E, F]
  // mask [1, 1, 1, E] (consumed), frame [1, 2, 1, F] scaled in place.
  void apply(Arenas& arenas, Tensor mask, Tensor& frame) const;

 private:
  Tensor inverse_;
};

enum class DfActivation { Tanh, Linear };

// Deep-filter decoder: coefficients [1, 1, D, 2K] = act(df_out(df_gru(emb))) + df_path(c0).
class DfDecoder {
 public:
  DfDecoder(std::unique_ptr<SqueezedGru> gru, std::unique_ptr<Conv2dNormAct> path,
            std::unique_ptr<GroupedLinear> out, uint64_t df_bins, uint64_t taps2, DfActivation activation);
  Tensor forward(Arenas& arenas, Tensor embedding, const Tensor& c0);
  void reset() { gru_->reset(); }
  SqueezedGru& gru() { return *gru_; }

 private:
  std::unique_ptr<SqueezedGru> gru_;
  std::unique_ptr<Conv2dNormAct> path_;
  std::unique_ptr<GroupedLinear> out_;
  uint64_t df_bins_;
  uint64_t taps2_;
  DfActivation activation_;
};

// out[d] = sum over k (increasing) of coefficient(d, k) * X[d, k], complex, no conjugation.
// coefficients [1, 1, D, 2K] (real at 2k, imaginary at 2k+1); window [1, 2, D, K] (any strides).
Tensor complex_spectrogram_filter(Arenas& arenas, const Tensor& coefficients, const Tensor& window);

}  // namespace corvane::nerva
