// Per-hop cost of each shipped network (seeded random weights), one thread.
// Several copies of the model are cycled so that weights stream from DRAM, as
// they do when many streams of different models share a machine; the result
// is compared with the weight-streaming limit (model bytes / read bandwidth).
#include <benchmark/benchmark.h>

#include <random>

#include "bandwidth.h"
#include "model/definition_builder.h"
#include "model/model_writer.h"
#include "runner/df_net_runner.h"

namespace {

using namespace corvane;

// Members are destroyed in reverse order, so the runner goes before the file that its model was
// parsed from.
struct Copy {
  std::shared_ptr<model::WrittenModelFile> file;
  std::unique_ptr<runner::DfNetRunner> runner;
};

// Goes the whole way from definition to file bytes to parsed model, so the runner works on the
// written file layout. The file is handed to LoadedModel together with the view parsed from its
// bytes.
Copy make_copy(model::EmbeddedModel which, uint64_t seed) {
  auto built = model::build_embedded_definition(which, model::seeded_filler(seed));
  auto file = std::make_shared<model::WrittenModelFile>(model::write_model_file(built.model_id, built.definition));
  auto parsed = model::parse_model_file(file->bytes.data(), file->bytes.size());
  auto loaded = std::make_shared<model::LoadedModel>(std::move(parsed).file(), file);
  auto made = runner::DfNetRunner::create(loaded);
  return {file, std::move(std::get<0>(made))};
}

void hop(benchmark::State& state, model::EmbeddedModel which, int copies) {
  std::vector<Copy> runners;
  // Separate seeds, 100, 101 and so on, give the copies different weights in their own memory.
  for (int i = 0; i < copies; ++i) runners.push_back(make_copy(which, 100 + i));
  const uint32_t bins = runners[0].runner->num_bins();
  const double weight_bytes = double(runners[0].file->layout.data_region_len);
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 10.0f);
  std::vector<float> spectrum(2 * bins);
  size_t next = 0;
  for (auto _ : state) {
    for (float& x : spectrum) x = d(rng);
    runners[next].runner->process(spectrum);
    next = (next + 1) % runners.size();
    benchmark::DoNotOptimize(spectrum.data());
  }
  const double per_hop = 1.0;
  // The inverted rate is seconds per hop divided by 0.01 s: a hop of 1 ms gives 0.1.
  state.counters["RTF"] = benchmark::Counter(per_hop / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
  state.counters["weight_GB/s"] = benchmark::Counter(weight_bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  // Time to read the weights once at the measured bandwidth: 20 MB at 10 GB/s is 2000 µs.
  state.counters["limit_us"] = weight_bytes / measure_read_bandwidth() * 1e6;
}

int register_all() {
  for (auto [name, which] : {std::pair{"PloverL", model::EmbeddedModel::PloverL},
                             std::pair{"WrenL", model::EmbeddedModel::WrenL},
                             std::pair{"WrenS", model::EmbeddedModel::WrenS}}) {
    // One copy is reused on each hop and may stay in cache; six in rotation push one another out
    // once together they exceed it.
    benchmark::RegisterBenchmark((std::string(name) + "/cached").c_str(), hop, which, 1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(name) + "/streamed").c_str(), hop, which, 6)->Unit(benchmark::kMicrosecond);
  }
  return 0;
}

const int registered = register_all();

}  // namespace
