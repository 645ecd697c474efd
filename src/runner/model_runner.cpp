/*
 * Checks what runners are given, and implements the pass-through runner as a ring of stored
 * spectra that process() swaps with its input.
 */
#include "runner/model_runner.h"

#include <algorithm>

#include "base/panic.h"

namespace corvane::runner {

ModelRunner::ModelRunner(std::shared_ptr<const model::LoadedModel> model) : model_(std::move(model)) {
  CVN_CHECK(model_ != nullptr, "model runner created without a model");
}

ModelRunner::~ModelRunner() = default;

void ModelRunner::check_spectrum(std::span<const float> spectrum) const {
  CVN_CHECK(spectrum.size() == 2 * uint64_t{num_bins()}, "spectrum of %zu floats for a model of %u bins",
            spectrum.size(), num_bins());
}

PassThroughRunner::PassThroughRunner(std::shared_ptr<const model::LoadedModel> model)
    : ModelRunner(std::move(model)) {
  CVN_CHECK(this->model().definition().network.kind == model::ModelNetworkKind::None,
            "pass-through runner for a model with a network");
  pending_.assign(size_t{lookahead_hops()} * 2 * num_bins(), 0.0f);
}

void PassThroughRunner::process(std::span<float> spectrum) {
  check_spectrum(spectrum);
  // Without look-ahead the spectrum stays as it is, and the modulo by zero below is never reached.
  if (pending_.empty()) return;
  // Swap the new spectrum with the one stored lookahead_hops calls ago.
  float* stored = pending_.data() + next_ * spectrum.size();
  // With two hops of look-ahead, calls 1 and 2 return zeros and call 3 returns the first spectrum
  // while storing its own in that slot.
  std::swap_ranges(spectrum.begin(), spectrum.end(), stored);
  next_ = (next_ + 1) % lookahead_hops();
}

void PassThroughRunner::reset() {
  std::fill(pending_.begin(), pending_.end(), 0.0f);
  next_ = 0;
}

}  // namespace corvane::runner
