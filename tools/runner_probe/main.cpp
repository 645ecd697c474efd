// Runs spectra through a model file's network, one hop per frame, exactly as
// the library's processor does. The training tool's parity test compares its
// twin of the network with this.
//
//   runner_probe MODEL_FILE IN.f32 OUT.f32
//
// IN holds hops x num_bins interleaved (real, imaginary) little-endian f32
// pairs; OUT receives the runner's output for every hop, in the same layout.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "model/model_writer.h"
#include "runner/df_net_runner.h"

using namespace corvane;

namespace {

std::vector<char> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL_FILE IN.f32 OUT.f32\n", argv[0]);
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
  const std::vector<char> raw = read_all(argv[2]);
  const size_t frame = 2 * size_t{runner.num_bins()};
  if (raw.size() % (frame * sizeof(float)) != 0) {
    std::fprintf(stderr, "%s is not a whole number of %zu-float frames\n", argv[2], frame);
    return 1;
  }
  std::vector<float> spectra(raw.size() / sizeof(float));
  std::memcpy(spectra.data(), raw.data(), raw.size());
  for (size_t offset = 0; offset < spectra.size(); offset += frame) {
    runner.process(std::span<float>(spectra.data() + offset, frame));
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(spectra.data()), std::streamsize(spectra.size() * sizeof(float)));
  return out ? 0 : 1;
}
