#pragma once

#include <string>
#include <variant>
#include <vector>

#include "nerva/arena.h"
#include "nerva/custom_layers/deep_filter_net.h"
#include "runner/model_runner.h"

namespace corvane::runner {

// Bytes of each arena a network actually used.
struct ArenaUsage {
  uint64_t state_bytes = 0;
  uint64_t stack_bytes = 0;
  uint64_t heap_bytes = 0;
};

// Runs the deep-filtering network hop by hop: keeps the K-frame spectrum
// window and computes in one 64-byte aligned block sized by the model file.
class DfNetRunner final : public ModelRunner {
 public:
  using CreateResult = std::variant<std::unique_ptr<DfNetRunner>, std::string>;

  // Refuses a model whose network does not assemble or whose declared arena
  // sizes are too small for it (proved by one silent hop at creation).
  static CreateResult create(std::shared_ptr<const model::LoadedModel> model);

  void process(std::span<float> spectrum) override;
  void reset() override;

  // High-water marks of the arenas so far (the creation hop included).
  ArenaUsage arena_usage() const;
  // The window as [2][F][K] (real plane, then imaginary), slot K-1 newest.
  std::span<const float> window() const { return window_; }

 private:
  DfNetRunner(std::shared_ptr<const model::LoadedModel> model, std::unique_ptr<nerva::DfNet> net,
              std::unique_ptr<nerva::Arenas> arenas);

  std::unique_ptr<nerva::DfNet> net_;
  std::unique_ptr<nerva::Arenas> arenas_;
  std::vector<float> window_;
  uint64_t bins_;
  uint64_t taps_;
};

// The runner a model calls for: pass-through without a network, else the
// network runner. A refusal carries its message.
std::variant<std::unique_ptr<ModelRunner>, std::string> create_runner(
    std::shared_ptr<const model::LoadedModel> model);

}  // namespace corvane::runner
