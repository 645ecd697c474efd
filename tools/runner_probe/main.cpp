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
//   runner_probe --network-input MODEL_FILE RATE IN.f32 OUT.f32
//     IN holds mono f32 samples at RATE Hz; OUT receives, hop by hop, the
//     spectrum the processing pipeline hands the network for a stream at that
//     rate (hops x num_bins interleaved pairs). Prints the STFT's hop.
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dsp/pipeline.h"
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

std::unique_ptr<runner::ModelRunner> load_runner(const char* model_path) {
  const std::vector<char> file = read_all(model_path);
  auto bytes = std::make_shared<model::AlignedBytes>(
      model::AlignedBytes::copy_of({reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
  auto parsed = model::parse_model_file(bytes->data(), bytes->size());
  if (!parsed.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", model_path, parsed.error().describe().c_str());
    return nullptr;
  }
  auto loaded = std::make_shared<model::LoadedModel>(std::move(parsed).file(), bytes);
  auto made = runner::create_runner(loaded);
  if (auto* refusal = std::get_if<std::string>(&made)) {
    std::fprintf(stderr, "model refused: %s\n", refusal->c_str());
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

// Keeps every spectrum the pipeline hands the model, and gives it back
// unchanged.
class RecordingEnhancer final : public dsp::SpectrumEnhancer {
 public:
  void enhance(std::span<std::complex<float>> spectrum) override {
    for (const std::complex<float>& bin : spectrum) {
      spectra.push_back(bin.real());
      spectra.push_back(bin.imag());
    }
  }
  void reset() override {}
  std::vector<float> spectra;
};

// The network's input for a stream at `rate`: the pipeline the processor
// builds for the model, with its STFT at that rate.
int record_network_input(const char* model_path, const char* rate_text, const char* in_path,
                         const char* out_path) {
  const auto runner = load_runner(model_path);
  if (!runner) return 1;
  const uint32_t rate = static_cast<uint32_t>(std::stoul(rate_text));
  const uint32_t native = runner->native_sample_rate();
  const uint32_t bins = runner->num_bins();
  const uint64_t hop = dsp::stft_hop(rate, native, bins);
  RecordingEnhancer recorder;
  dsp::EnhancementPipeline pipeline(recorder, native, bins);
  dsp::EnhancementPipeline::StreamConfig config;
  config.sample_rate = rate;
  config.num_channels = 1;
  config.output_delay = hop;
  pipeline.initialize(config);
  std::vector<float> samples = read_floats(in_path);
  for (size_t offset = 0; offset + hop <= samples.size(); offset += hop) {
    pipeline.process_hop(dsp::PlanarBlock(samples.data() + offset, 1, hop), dsp::HopSettings{});
  }
  std::printf("hop %lu\n", static_cast<unsigned long>(hop));
  return write_all(out_path, recorder.spectra);
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--audio") return run_processor(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::string(argv[1]) == "--network-input") {
    return record_network_input(argv[2], argv[3], argv[4], argv[5]);
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s [--audio] MODEL_FILE IN.f32 OUT.f32\n"
                 "       %s --network-input MODEL_FILE RATE IN.f32 OUT.f32\n", argv[0], argv[0]);
    return 2;
  }
  const auto loaded_runner = load_runner(argv[1]);
  if (!loaded_runner) return 1;
  auto& runner = *loaded_runner;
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
