/*
 * Feeds a DfNet one spectrum per hop through a sliding window of the last K frames. create()
 * assembles the network, allocates its arenas and runs a trial hop before handing the runner out;
 * process() then shifts the window, runs the network and writes its output over the input.
 * create_runner() chooses between this runner and the pass-through one.
 */
#include "runner/df_net_runner.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"

namespace corvane::runner {

DfNetRunner::DfNetRunner(std::shared_ptr<const model::LoadedModel> model, std::unique_ptr<nerva::DfNet> net,
                         std::unique_ptr<nerva::Arenas> arenas)
    : ModelRunner(std::move(model)), net_(std::move(net)), arenas_(std::move(arenas)) {
  // Both sizes must be set before the window, whose length depends on them.
  bins_ = num_bins();
  taps_ = net_->df_order();
  window_.assign(2 * bins_ * taps_, 0.0f);
}

DfNetRunner::CreateResult DfNetRunner::create(std::shared_ptr<const model::LoadedModel> model) {
  const model::ModelDefinition& def = model->definition();
  if (def.network.kind == model::ModelNetworkKind::None || !def.network.params) {
    return std::string("The model has no network");
  }
  auto assembled = nerva::DfNet::assemble(*def.network.params, def.num_bins, model->bf16_weights());
  if (auto* refusal = std::get_if<std::string>(&assembled)) return std::move(*refusal);
  auto made = nerva::Arenas::create(def.state_bytes, def.stack_arena_bytes, def.heap_arena_bytes);
  if (!made.arenas) {
    return std::string("Cannot allocate the network's memory: ") + nerva::arena_error_name(made.error);
  }
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<DfNetRunner> runner(new DfNetRunner(std::move(model), std::move(std::get<0>(assembled)),
                                                      std::move(made.arenas)));
  // Every hop allocates the same tensors in the same order, so one silent hop
  // proves the declared sizes suffice (and creates the recurrent states).
  try {
    std::vector<float> silence(2 * runner->bins_, 0.0f);
    runner->process(silence);
  } catch (const Panic& p) {
    // A panic in the trial hop becomes a refusal, and the half-made runner is destroyed on return.
    return std::string("The model's arena sizes are too small for its network: ") + p.what();
  }
  // Clears what the trial hop left in the window and the network, so the first real hop starts
  // without history.
  runner->reset();
  return runner;
}

void DfNetRunner::process(std::span<float> spectrum) {
  check_spectrum(spectrum);
  const uint64_t F = bins_, K = taps_;
  // Shift every row one slot towards the oldest, then write the new frame into slot K-1.
  for (uint64_t row = 0; row < 2 * F; ++row) {
    float* r = window_.data() + row * K;
    // The ranges overlap, hence memmove. With K = 4, a b c d becomes b c d d, and the last slot is
    // overwritten below.
    std::memmove(r, r + 1, (K - 1) * sizeof(float));
  }
  for (uint64_t f = 0; f < F; ++f) {
    // With F = 3 and K = 5, bin 1 goes to window_[9] (real) and window_[24] (imaginary).
    window_[f * K + K - 1] = spectrum[2 * f];
    window_[(F + f) * K + K - 1] = spectrum[2 * f + 1];
  }
  const nerva::Tensor window = nerva::Tensor::borrowed(window_.data(), {1, 2, F, K});
  nerva::Tensor out = net_->forward(*arenas_, window);
  for (uint64_t f = 0; f < F; ++f) {
    // Reads the output as F packed real values followed by F imaginary ones, while `out` still
    // holds its elements.
    spectrum[2 * f] = out.data()[f];
    spectrum[2 * f + 1] = out.data()[F + f];
  }
}

void DfNetRunner::reset() {
  std::fill(window_.begin(), window_.end(), 0.0f);
  net_->reset();
}

ArenaUsage DfNetRunner::arena_usage() const {
  return {arenas_->state().used(), arenas_->stack().high_water(), arenas_->heap().high_water()};
}

std::variant<std::unique_ptr<ModelRunner>, std::string> create_runner(
    std::shared_ptr<const model::LoadedModel> model) {
  // Decided here first because DfNetRunner::create refuses a model without a network.
  if (model->definition().network.kind == model::ModelNetworkKind::None) {
    return std::make_unique<PassThroughRunner>(std::move(model));
  }
  auto made = DfNetRunner::create(std::move(model));
  if (auto* refusal = std::get_if<std::string>(&made)) return std::move(*refusal);
  return std::unique_ptr<ModelRunner>(std::move(std::get<0>(made)));
}

}  // namespace corvane::runner
