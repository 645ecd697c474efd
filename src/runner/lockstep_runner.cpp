#include "runner/lockstep_runner.h"

#include <algorithm>
#include <cstring>

#include "base/panic.h"
#include "runner/spectrum_window.h"

namespace corvane::runner {

LockstepRunner::LockstepRunner(std::shared_ptr<const model::LoadedModel> model,
                               std::unique_ptr<nerva::Bf16Panels> panels, std::unique_ptr<nerva::DfNet> net,
                               std::unique_ptr<nerva::Arenas> arenas, uint32_t capacity)
    : model_(std::move(model)), panels_(std::move(panels)), net_(std::move(net)), arenas_(std::move(arenas)),
      capacity_(capacity) {
  bins_ = model_->definition().num_bins;
  taps_ = net_->df_order();
  windows_.assign(uint64_t(capacity) * 2 * bins_ * taps_, 0.0f);
}

LockstepRunner::CreateResult LockstepRunner::create(std::shared_ptr<const model::LoadedModel> model,
                                                    uint32_t capacity) {
  if (capacity == 0) return std::string("A lockstep runner needs room for at least one stream");
  // Temporaries grow with the rows; the per-row loops of the convolutions
  // keep one more row's worth alive while they copy it into the batch.
  auto panels = std::make_unique<nerva::Bf16Panels>();
  auto made = assemble_network(*model, capacity, capacity + 1, panels.get());
  if (auto* refusal = std::get_if<std::string>(&made)) return std::move(*refusal);
  auto& [net, arenas] = std::get<0>(made);
  std::unique_ptr<LockstepRunner> runner(
      new LockstepRunner(std::move(model), std::move(panels), std::move(net), std::move(arenas), capacity));
  // A silent hop of every row proves the sizes and creates the recurrent
  // states with a row per stream.
  try {
    std::vector<float> silence(uint64_t(capacity) * 2 * runner->bins_, 0.0f);
    std::vector<float*> rows;
    for (uint32_t r = 0; r < capacity; ++r) rows.push_back(silence.data() + uint64_t(r) * 2 * runner->bins_);
    runner->active_ = capacity;
    runner->process(rows);
  } catch (const Panic& p) {
    return std::string("The model's arena sizes are too small for its network: ") + p.what();
  }
  runner->active_ = 0;
  runner->net_->reset();
  std::fill(runner->windows_.begin(), runner->windows_.end(), 0.0f);
  return runner;
}

uint32_t LockstepRunner::join() {
  CVN_CHECK(active_ < capacity_, "lockstep runner: all %u rows are taken", capacity_);
  const uint32_t row = active_++;
  reset_stream(row);
  return row;
}

uint32_t LockstepRunner::leave(uint32_t row) {
  CVN_CHECK(row < active_, "lockstep runner: row %u is not active", row);
  const uint32_t last = --active_;
  if (row != last) {
    std::memcpy(window_of(row), window_of(last), 2 * bins_ * taps_ * sizeof(float));
    net_->move_stream(last, row);
  }
  return last;
}

void LockstepRunner::reset_stream(uint32_t row) {
  CVN_CHECK(row < capacity_, "lockstep runner: no row %u", row);
  std::fill_n(window_of(row), 2 * bins_ * taps_, 0.0f);
  net_->reset_stream(row);
}

void LockstepRunner::process(std::span<float* const> spectra) {
  CVN_CHECK(spectra.size() == active_, "lockstep runner: %zu spectra for %u streams", spectra.size(), active_);
  if (active_ == 0) return;
  for (uint32_t r = 0; r < active_; ++r) push_frame(window_of(r), bins_, taps_, spectra[r]);
  const nerva::Tensor windows = nerva::Tensor::borrowed(windows_.data(), {active_, 2, bins_, taps_});
  nerva::Tensor out = net_->forward(*arenas_, windows);
  for (uint32_t r = 0; r < active_; ++r) read_frame(out.data() + uint64_t(r) * 2 * bins_, bins_, spectra[r]);
}

}  // namespace corvane::runner
