#pragma once

// Small model files for tests, made by the writer.

#include "model/definition_builder.h"
#include "model/model_writer.h"

namespace corvane::model::testing_files {

// A network of the shipped structure at toy sizes (four channels, eight
// bands), so that a complete file is a few kilobytes.
inline ModelDefinition small_skeleton() {
  ModelDefinition d = embedded_model_skeleton(EmbeddedModel::PloverL);
  d.num_bins = 17;
  d.native_sample_rate = 16000;
  d.state_bytes = 128;
  d.stack_arena_bytes = 4096;
  d.heap_arena_bytes = 8192;
  d.default_level = 0.6f;
  d.secondary_mix = 0.25f;
  DfNetParams& n = *d.network.params;
  n.fft_size = 32;
  n.hop_size = 16;
  n.erb_bands = 8;
  n.df_bins = 8;
  n.channels = 4;
  n.embedding_size = 16;
  n.linear_groups = 2;
  return d;
}

inline BuiltDefinition small_definition(uint64_t seed = 1) {
  return build_definition("small-test-model-v1", small_skeleton(), seeded_filler(seed));
}

// A definition without a network: the first six fields and network index 0.
inline ModelDefinition passthrough_definition(uint32_t sample_rate = 48000,
                                              uint32_t num_bins = 481) {
  ModelDefinition d;
  d.native_sample_rate = sample_rate;
  d.num_bins = num_bins;
  d.lookahead_hops = 2;
  d.network.kind = ModelNetworkKind::None;
  return d;
}

}  // namespace corvane::model::testing_files
