// Runs a model file the way the library does, for the training tool's parity
// tests against its twin of the network.
//
//   runner_probe MODEL_FILE IN.f32 OUT.f32
//     IN holds hops x num_bins interleaved (real, imaginary) little-endian f32
//     pairs; OUT receives the runner's output for every hop, same layout.
//   runner_probe --audio MODEL_FILE IN.f32 OUT.f32
//     IN holds mono f32 samples at the model's native rate (a whole number of
//     hops); OUT receives the processor's output at enhancement level 1, one
//     hop per call, not realigned (it trails the input by the output delay).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/model_writer.h"
#include "runner/df_net_runner.h"
#include "sdk/processor.h"

using namespace corvane;

namespace {

std::vector<char> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int write_all(const char* path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(float)));
  return out ? 0 : 1;
}

std::vector<float> read_floats(const char* path) {
  const std::vector<char> raw = read_all(path);
  std::vector<float> values(raw.size() / sizeof(float));
  std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
  return values;
}

// The whole processor: STFT in, network, STFT out, mixing at level 1.
int run_processor(const char* model_path, const char* in_path, const char* out_path) {
  sdk::Model* model = nullptr;
  if (sdk::model_create_from_file(&model, model_path) != 0) {
    std::fprintf(stderr, "cannot load %s\n", model_path);
    return 1;
  }
  uint32_t rate = 0;
  uint64_t hop = 0;
  sdk::model_get_optimal_sample_rate(model, &rate);
  sdk::model_get_optimal_num_frames(model, rate, &hop);
  sdk::Processor* processor = nullptr;
  const int32_t created = sdk::processor_create(&processor, model);
  sdk::model_destroy(model);  // the processor keeps its own reference
  if (created != 0) {
    std::fprintf(stderr, "processor refused the model: status %d\n", created);
    return 1;
  }
  sdk::ProcessorContext* context = nullptr;
  int32_t status = sdk::processor_initialize(processor, rate, 1, hop, false);
  if (status == 0) status = sdk::processor_context_create(&context, processor);
  if (status == 0) status = sdk::processor_context_set_parameter(context, sdk::ProcessorParameter::EnhancementLevel, 1.0f);
  std::vector<float> samples = read_floats(in_path);
  for (size_t offset = 0; status == 0 && offset + hop <= samples.size(); offset += hop) {
    status = sdk::processor_process_interleaved(processor, samples.data() + offset, 1, hop);
  }
  if (context != nullptr) sdk::processor_context_destroy(context);
  sdk::processor_destroy(processor);
  if (status != 0) {
    std::fprintf(stderr, "processing failed: status %d\n", status);
    return 1;
  }
  return write_all(out_path, samples);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--audio") return run_processor(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s [--audio] MODEL_FILE IN.f32 OUT.f32\n", argv[0]);
    return 2;
  }
  const std::vector<char> file = read_all(argv[1]);
  auto bytes = std::make_shared<model::AlignedBytes>(
      model::AlignedBytes::copy_of({reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
  auto parsed = model::parse_model_file(bytes->data(), bytes->size());
  if (!parsed.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], parsed.error().describe().c_str());
    return 1;
  }
  auto loaded = std::make_shared<model::LoadedModel>(std::move(parsed).file(), bytes);
  auto made = runner::create_runner(loaded);
  if (auto* refusal = std::get_if<std::string>(&made)) {
    std::fprintf(stderr, "model refused: %s\n", refusal->c_str());
    return 1;
  }
  auto& runner = *std::get<0>(made);
  std::vector<float> spectra = read_floats(argv[2]);
  const size_t frame = 2 * size_t{runner.num_bins()};
  if (spectra.size() % frame != 0) {
    std::fprintf(stderr, "%s is not a whole number of %zu-float frames\n", argv[2], frame);
    return 1;
  }
  for (size_t offset = 0; offset < spectra.size(); offset += frame) {
    runner.process(std::span<float>(spectra.data() + offset, frame));
  }
  return write_all(argv[3], spectra);
}
