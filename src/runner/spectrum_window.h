#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "model/loaded_model.h"
#include "nerva/arena.h"
#include "nerva/custom_layers/deep_filter_net.h"

// What the single-stream and the lockstep network runners share: the
// spectrum window's hop, and the assembly of the network and its memory.
namespace corvane::runner {

// window [2][F][K] (real plane, then imaginary; slot K-1 newest): every row
// moves one slot towards the oldest and the new frame (F interleaved complex
// values) goes into slot K-1.
void push_frame(float* window, uint64_t bins, uint64_t taps, const float* spectrum);
// The network's output frame [2][F] back into F interleaved complex values.
void read_frame(const float* frame, uint64_t bins, float* spectrum);

using AssembledNetwork = std::pair<std::unique_ptr<nerva::DfNet>, std::unique_ptr<nerva::Arenas>>;
// The model's network and one memory block for it: the state region sized
// for `state_rows` streams, the stack and heap arenas for `temporary_rows`
// streams' worth of the model's declared sizes. With `panels`, the products
// also get the weights' panel form (kept there). A refusal carries its message.
std::variant<AssembledNetwork, std::string> assemble_network(const model::LoadedModel& model, uint64_t state_rows,
                                                             uint64_t temporary_rows,
                                                             nerva::Bf16Panels* panels = nullptr);

}  // namespace corvane::runner
