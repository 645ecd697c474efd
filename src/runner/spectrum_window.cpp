#include "runner/spectrum_window.h"

#include <cstring>

namespace corvane::runner {

void push_frame(float* window, uint64_t bins, uint64_t taps, const float* spectrum) {
  // The rows lie end to end, so one move of the whole window by one slot
  // shifts every row (a row's last slot then holds the next row's oldest
  // frame, which the new frame overwrites): one call instead of one per row.
  std::memmove(window, window + 1, (2 * bins * taps - 1) * sizeof(float));
  for (uint64_t f = 0; f < bins; ++f) {
    window[f * taps + taps - 1] = spectrum[2 * f];
    window[(bins + f) * taps + taps - 1] = spectrum[2 * f + 1];
  }
}

void read_frame(const float* frame, uint64_t bins, float* spectrum) {
  for (uint64_t f = 0; f < bins; ++f) {
    spectrum[2 * f] = frame[f];
    spectrum[2 * f + 1] = frame[bins + f];
  }
}

std::variant<AssembledNetwork, std::string> assemble_network(const model::LoadedModel& model, uint64_t state_rows,
                                                             uint64_t temporary_rows, nerva::Bf16Panels* panels) {
  const model::ModelDefinition& def = model.definition();
  if (def.network.kind == model::ModelNetworkKind::None || !def.network.params) {
    return std::string("The model has no network");
  }
  auto assembled = nerva::DfNet::assemble(*def.network.params, def.num_bins, model.bf16_weights(), panels);
  if (auto* refusal = std::get_if<std::string>(&assembled)) return std::move(*refusal);
  auto made = nerva::Arenas::create(def.state_bytes * state_rows, def.stack_arena_bytes * temporary_rows,
                                    def.heap_arena_bytes * temporary_rows);
  if (!made.arenas) {
    return std::string("Cannot allocate the network's memory: ") + nerva::arena_error_name(made.error);
  }
  return AssembledNetwork{std::move(std::get<0>(assembled)), std::move(made.arenas)};
}

}  // namespace corvane::runner
