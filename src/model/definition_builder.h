#pragma once

// Builds complete model definitions, every weight tensor with the shape the
// network expects, for tests and tools: the three shipped model layouts or
// any other set of hyper-parameters. Weight values come from a caller-given
// filler; the trained weights themselves are not part of this code.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "model/model_file.h"

namespace corvane::model {

enum class EmbeddedModel { PloverL, WrenL, WrenS };

// What a tensor holds, so that a filler can keep e.g. variances positive.
enum class WeightRole { Weight, Bias, NormScale, NormShift, NormMean, NormVariance };

using WeightFiller = std::function<void(std::span<float> elements, WeightRole role)>;

// A filler drawing from a seeded generator: weights and biases in
// [-0.1, 0.1], scales around 1, variances in [0.5, 1.5].
WeightFiller seeded_filler(uint64_t seed);

// A definition together with the storage its tensor views point into. Not
// copyable, since a copy's views would still point into the original.
class BuiltDefinition {
 public:
  BuiltDefinition() = default;
  BuiltDefinition(BuiltDefinition&&) = default;
  BuiltDefinition& operator=(BuiltDefinition&&) = default;
  BuiltDefinition(const BuiltDefinition&) = delete;
  BuiltDefinition& operator=(const BuiltDefinition&) = delete;

  std::string model_id;
  ModelDefinition definition;
  std::unique_ptr<float[]> storage;
  uint64_t storage_len = 0;
  size_t tensor_count = 0;
};

// The identifier and the hyper-parameters of a shipped model, tensors unset.
std::string embedded_model_id(EmbeddedModel which);
ModelDefinition embedded_model_skeleton(EmbeddedModel which);

// Adds every tensor the network of `skeleton` needs (the network kind must not
// be None): convolutions without bias, every normalization present, pointwise
// convolutions exactly where a layer uses one, all grouped-linear and GRU
// biases, a linear out only on the band decoder's recurrence.
BuiltDefinition build_definition(std::string model_id, const ModelDefinition& skeleton,
                                 const WeightFiller& fill);

inline BuiltDefinition build_embedded_definition(EmbeddedModel which, const WeightFiller& fill) {
  return build_definition(embedded_model_id(which), embedded_model_skeleton(which), fill);
}

}  // namespace corvane::model
