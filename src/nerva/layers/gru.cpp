/*
 * Runs a GRU of up to two layers over a sequence while keeping the hidden state between calls, so
 * a stream can be fed piece by piece. forward brings the input into time-major order, creates the
 * state on first use, then takes each layer through all time steps before the next layer starts.
 * step updates a layer's hidden rows in place, and forward copies them into the output sequence.
 * The state is laid out by layer, then row, then hidden value; the row methods rely on this to
 * clear or move a single stream between calls.
 */
#include "nerva/layers/gru.h"

#include <cstring>

#include "base/panic.h"
#include "nerva/kernels.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

// Keeps an absent bias absent, so that step can still test for it with present().
Tensor view_or_absent(const Tensor& t) { return t.present() ? t.view() : Tensor(); }

}  // namespace

// A layer without parameters is accepted here and stops forward if num_layers counts it. The
// weights are held as views, so their storage must outlive this object.
Gru::Gru(const GruParams& params, uint64_t num_layers, uint64_t hidden)
    : num_layers_(num_layers), hidden_(hidden) {
  CVN_CHECK(num_layers <= 2, "GRU supports at most 2 layers (got %llu)",
            static_cast<unsigned long long>(num_layers));
  for (int l = 0; l < 2; ++l) {
    if (!params.layers[l]) continue;
    const GruLayerParams& p = *params.layers[l];
    layers_[l] = GruLayerParams{p.weight_ih.view(),         p.weight_hh.view(), view_or_absent(p.bias_ih),
                                view_or_absent(p.bias_hh), p.weight_ih_bf16,   p.weight_hh_bf16,
                                p.weight_ih_panels,        p.weight_hh_panels};
    present_[l] = true;
  }
}

// Advances one layer by one time step. Both products must be finished before the gates run,
// because gh is computed from the old h that the gates then overwrite.
void Gru::step(Arenas& arenas, const Tensor& x, Tensor& h, const GruLayerParams& layer) {
  const uint64_t batch = h.dim(0);
  const uint64_t hidden = h.dim(1);
  // Each batch row holds three blocks of `hidden` values, so 64 hidden units need 192 floats per
  // row.
  Tensor gi = arenas.stack().allocate({batch, 3 * hidden});
  Tensor gh = arenas.stack().allocate({batch, 3 * hidden});
  ops::matmul(x, layer.weight_ih, layer.weight_ih_bf16, layer.weight_ih_panels, gi);
  ops::matmul(h, layer.weight_hh, layer.weight_hh_bf16, layer.weight_hh_panels, gh);
  // Biases are added only as a pair; assembly guarantees both are present.
  const bool biased = layer.bias_ih.present() && layer.bias_hh.present();
  const Kernels& k = kernels();
  for (uint64_t b = 0; b < batch; ++b) {
    float* hb = h.data() + b * h.stride(0);
    k.gru_gates(gi.data() + b * 3 * hidden, gh.data() + b * 3 * hidden,
                biased ? layer.bias_ih.data() : nullptr, biased ? layer.bias_hh.data() : nullptr, hb,
                hidden);
  }
  // Stack memory goes back in the reverse order of allocation.
  gh.release();
  gi.release();
}

// Calls continue from the state the last one left, so consecutive pieces of a stream must arrive
// in order, with reset between unrelated sequences. A rank-2 input [T, in] counts as one batch
// row.
Tensor Gru::forward(Arenas& arenas, Tensor input) {
  const uint64_t rank = input.rank();
  CVN_CHECK(rank == 2 || rank == 3, "Input must have 2 or 3 dimensions");
  CVN_CHECK(num_layers_ > 0, "GRU without layers has no output");
  const uint64_t batch = rank == 3 ? input.dim(0) : 1;
  const uint64_t steps = rank == 3 ? input.dim(1) : input.dim(0);
  const uint64_t features = input.dim(rank - 1);

  // Time-major rows: [T, B, in]. With one batch row or one time step (a hop
  // of streams run in lockstep) the layout is already that.
  Tensor time_major;
  if (rank == 3 && batch > 1 && steps > 1) {
    time_major = arenas.stack().allocate({steps, batch, features});
    ops::transpose(input, time_major);
  } else if (!input.is_contiguous()) {
    time_major = ops::contiguous(input, arenas.stack());
  } else {
    // Borrows the input's memory, which is why the input is released only after the last layer has
    // run.
    time_major = input.view();
  }

  // The first call fixes the number of rows for the life of the state; a later call may bring
  // fewer rows but not more.
  if (!state_.present()) {
    state_ = rank == 2 ? arenas.state().allocate({num_layers_, hidden_})
                       : arenas.state().allocate({num_layers_, batch, hidden_});
    state_rows_ = batch;
  }
  // A state made for more rows serves fewer: streams run in lockstep keep
  // their rows at the front while the others are idle.
  CVN_CHECK(batch <= state_rows_, "GRU state was created for %llu rows, input has %llu",
            static_cast<unsigned long long>(state_rows_), static_cast<unsigned long long>(batch));

  // One output sequence serves every layer: layer l reads row t of it (layer
  // l-1's output) before overwriting that row with its own.
  Tensor output = arenas.heap().allocate_tensor({steps, batch, hidden_});
  for (uint64_t l = 0; l < num_layers_; ++l) {
    CVN_CHECK(present_[l], "Layer parameters should be present");
    // Layers are spaced by state_rows_, not by batch. With 4 state rows, a batch of 2 and 8 hidden
    // units, layer 1 starts at value 32 and its rows 2 and 3 stay untouched.
    Tensor h = Tensor::borrowed(state_.data() + l * state_rows_ * hidden_, {batch, hidden_});
    const Tensor& source = l == 0 ? time_major : output;
    const uint64_t width = l == 0 ? features : hidden_;
    // Steps must run in order, as each one starts from the h left by the one before.
    for (uint64_t t = 0; t < steps; ++t) {
      const Tensor x = Tensor::borrowed(source.data() + t * batch * width, {batch, width});
      step(arenas, x, h, layers_[l]);
      // Has to follow step: for the second layer, x is a view of this same output row.
      std::memcpy(output.data() + t * batch * hidden_, h.data(), batch * hidden_ * sizeof(float));
    }
  }
  time_major.release();
  input.release();

  if (rank == 2) return ops::reshape(std::move(output), {static_cast<int64_t>(steps), static_cast<int64_t>(hidden_)});
  // With one row or one step, [T, B, H] and [B, T, H] hold the values in the same order, so a
  // reshape replaces the transpose.
  if (batch == 1 || steps == 1) {
    return ops::reshape(std::move(output), {static_cast<int64_t>(batch), static_cast<int64_t>(steps),
                                            static_cast<int64_t>(hidden_)});
  }
  Tensor batch_first = arenas.heap().allocate_tensor({batch, steps, hidden_});
  ops::transpose(output, batch_first);
  return batch_first;
}

// Zeroes the values but keeps the allocation and its row count. Before the first forward there is
// nothing to clear.
void Gru::reset() {
  if (state_.present()) std::memset(state_.data(), 0, state_.numel() * sizeof(float));
}

// Clears one stream in all layers: with 4 rows and 8 hidden units, row 1 lies at value 8 for layer
// 0 and at 40 for layer 1.
void Gru::reset_row(uint64_t row) {
  if (!state_.present()) return;
  CVN_CHECK(row < state_rows_, "GRU state has no row %llu", static_cast<unsigned long long>(row));
  for (uint64_t l = 0; l < num_layers_; ++l) {
    std::memset(state_.data() + (l * state_rows_ + row) * hidden_, 0, hidden_ * sizeof(float));
  }
}

// Overwrites row `to` in each layer and leaves `from` as it was, so a new stream placed in `from`
// needs reset_row first. Equal rows return early, which also keeps memcpy from overlapping itself.
void Gru::move_row(uint64_t from, uint64_t to) {
  if (!state_.present() || from == to) return;
  CVN_CHECK(from < state_rows_ && to < state_rows_, "GRU state has %llu rows",
            static_cast<unsigned long long>(state_rows_));
  for (uint64_t l = 0; l < num_layers_; ++l) {
    float* layer = state_.data() + l * state_rows_ * hidden_;
    std::memcpy(layer + to * hidden_, layer + from * hidden_, hidden_ * sizeof(float));
  }
}

}  // namespace corvane::nerva
