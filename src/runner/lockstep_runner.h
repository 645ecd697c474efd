#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nerva/arena.h"
#include "nerva/custom_layers/deep_filter_net.h"
#include "model/loaded_model.h"

namespace corvane::runner {

// Runs one network for up to `capacity` streams at once: every hop, the
// spectra of all active streams go through the network together, so each
// product reads its weights once for all of them (a small matrix product
// instead of one vector product per stream). Each stream has its own window
// and its own rows of the recurrent states, and gets the spectra it would get
// from a DfNetRunner of its own.
//
// The active streams occupy rows 0 .. active() - 1. A stream joins at row
// active(); when the stream of row r leaves, the stream of the last row moves
// into row r, so the rows stay packed and a hop computes no idle row.
class LockstepRunner {
 public:
  using CreateResult = std::variant<std::unique_ptr<LockstepRunner>, std::string>;

  // Refuses a model without a network, and one whose declared arena sizes
  // are too small for it (proved, as for DfNetRunner, by one silent hop of
  // every row at creation).
  static CreateResult create(std::shared_ptr<const model::LoadedModel> model, uint32_t capacity);

  uint32_t capacity() const { return capacity_; }
  uint32_t active() const { return active_; }
  // Panics when all rows are taken. The new stream starts from zero history.
  uint32_t join();
  // The stream of `row` leaves; returns the row whose stream took its place
  // (active() afterwards, i.e. the old last row; `row` itself when it was last).
  uint32_t leave(uint32_t row);
  // The stream of `row` forgets its history; the other streams are untouched.
  void reset_stream(uint32_t row);

  // spectra[r] holds num_bins() interleaved complex values for row r, for
  // every r below active(); each is replaced by its enhanced spectrum.
  void process(std::span<float* const> spectra);

  uint32_t num_bins() const { return uint32_t(bins_); }
  const model::LoadedModel& model() const { return *model_; }

 private:
  LockstepRunner(std::shared_ptr<const model::LoadedModel> model, std::unique_ptr<nerva::Bf16Panels> panels,
                 std::unique_ptr<nerva::DfNet> net, std::unique_ptr<nerva::Arenas> arenas, uint32_t capacity);
  float* window_of(uint32_t row) { return windows_.data() + uint64_t(row) * 2 * bins_ * taps_; }

  std::shared_ptr<const model::LoadedModel> model_;
  // The weights in the form products of several rows read; the network
  // points into it, so it is declared (and outlives the network) first.
  std::unique_ptr<nerva::Bf16Panels> panels_;
  std::unique_ptr<nerva::DfNet> net_;
  std::unique_ptr<nerva::Arenas> arenas_;
  std::vector<float> windows_;  // capacity x [2][F][K], row after row
  uint64_t bins_;
  uint64_t taps_;
  uint32_t capacity_;
  uint32_t active_ = 0;
};

}  // namespace corvane::runner
