#include "runner/df_net_runner.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "runner/spectrum_window.h"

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
  auto made = assemble_network(*model, 1, 1);
  if (auto* refusal = std::get_if<std::string>(&made)) return std::move(*refusal);
  auto& [net, arenas] = std::get<0>(made);
  std::unique_ptr<DfNetRunner> runner(new DfNetRunner(std::move(model), std::move(net), std::move(arenas)));
  // Every hop allocates the same tensors in the same order, so one silent hop
  // proves the declared sizes suffice (and creates the recurrent states).
  try {
    std::vector<float> silence(2 * runner->bins_, 0.0f);
    runner->process(silence);
  } catch (const Panic& p) {
    return std::string("The model's arena sizes are too small for its network: ") + p.what();
  }
  runner->reset();
  return runner;
}

void DfNetRunner::process(std::span<float> spectrum) {
  check_spectrum(spectrum);
  push_frame(window_.data(), bins_, taps_, spectrum.data());
  const nerva::Tensor window = nerva::Tensor::borrowed(window_.data(), {1, 2, bins_, taps_});
  nerva::Tensor out = net_->forward(*arenas_, window);
  read_frame(out.data(), bins_, spectrum.data());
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
