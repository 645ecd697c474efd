#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "model/loaded_model.h"

namespace corvane::runner {

// Runs one model on one stream, one spectrum per hop, in place. A processor
// reaches its model only through this interface. The model's fixed
// properties come straight from its definition whatever the runner's kind;
// the runner holds a counted reference, so the model outlives it.
class ModelRunner {
 public:
  explicit ModelRunner(std::shared_ptr<const model::LoadedModel> model);
  virtual ~ModelRunner();
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;

  std::string_view model_id() const { return model_->model_id(); }

  // `spectrum` holds num_bins() complex values as interleaved (real,
  // imaginary) f32 pairs, bin 0 first; it is replaced by the enhanced one.
  virtual void process(std::span<float> spectrum) = 0;
  // Forgets all history.
  virtual void reset() = 0;

  uint32_t native_sample_rate() const { return model_->definition().native_sample_rate; }
  uint32_t num_bins() const { return model_->definition().num_bins; }
  // Hops by which process's output trails its input, as the model declares.
  uint32_t lookahead_hops() const { return model_->definition().lookahead_hops; }
  std::optional<float> default_level() const { return model_->definition().default_level; }
  std::optional<float> secondary_mix() const { return model_->definition().secondary_mix; }

  const model::LoadedModel& model() const { return *model_; }

 protected:
  // Panics unless `spectrum` holds exactly num_bins() complex values; the
  // processor sizes its buffers from num_bins(), so a mismatch is a bug.
  void check_spectrum(std::span<const float> spectrum) const;

 private:
  std::shared_ptr<const model::LoadedModel> model_;
};

// The runner of a model without a network: spectra come back unchanged, bit
// for bit, `lookahead_hops` hops later (zeros until then). Delaying them by the
// look-ahead the model reports keeps them aligned with the processor's dry
// path, which is delayed by the same amount, so mixing the two at any level
// gives the input back instead of a comb-filtered copy.
class PassThroughRunner final : public ModelRunner {
 public:
  // The model's network kind must be None.
  explicit PassThroughRunner(std::shared_ptr<const model::LoadedModel> model);

  void process(std::span<float> spectrum) override;
  void reset() override;

 private:
  std::vector<float> pending_;  // lookahead_hops spectra, oldest at `next_`
  size_t next_ = 0;
};

}  // namespace corvane::runner
