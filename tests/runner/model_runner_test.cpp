/*
 * Checks the runner that returns each spectrum unchanged after the model's declared look-ahead,
 * acting as a delay line counted in hops. The tests write a definition to bytes, load it and hand
 * the shared model to the runner, which processes one spectrum in place per call. They cover the
 * bit-exact delay and its reset, the values reported from the definition, the lifetime of the
 * model and the panics on misuse.
 */
#include "runner/model_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "base/panic.h"
#include "model/model_writer.h"
#include "model/test_files.h"
#include "support/allocation_counter.h"

namespace corvane::runner {
namespace {

using model::testing_files::passthrough_definition;

// Writes `definition` into a file and loads it, the bytes owned by the model.
std::shared_ptr<const model::LoadedModel> load(const std::string& id,
                                               const model::ModelDefinition& definition) {
  auto bytes = std::make_shared<model::AlignedBytes>(model::write_model_file(id, definition).bytes);
  model::ModelFileResult parsed = model::parse_model_file(bytes->data(), bytes->size());
  if (!parsed.ok()) ADD_FAILURE() << parsed.error().describe();
  return std::make_shared<const model::LoadedModel>(std::move(parsed).file(), bytes);
}

// Spectra with every kind of float: signed zeros, subnormals, infinities and
// NaNs with payloads, which a copy through arithmetic would not keep.
std::vector<float> awkward_spectrum(uint32_t bins, std::mt19937& rng) {
  std::vector<float> s(2 * bins);
  std::uniform_int_distribution<uint32_t> bits;
  for (float& x : s) {
    // Drawing whole 32-bit patterns reaches every kind of float. One in 256 has all exponent bits
    // set, so 962 values hold about four infinities or NaNs on average.
    const uint32_t b = bits(rng);
    std::memcpy(&x, &b, 4);
  }
  // These three are set by hand so that they occur whatever the generator draws.
  s[0] = -0.0f;
  s[1] = std::numeric_limits<float>::denorm_min();
  s[2] = -std::numeric_limits<float>::infinity();
  return s;
}

TEST(PassThroughRunnerTest, ReturnsEverySpectrumBitForBitAfterTheLookahead) {
  // passthrough_definition declares a look-ahead of 2 hops.
  PassThroughRunner runner(load("pass", passthrough_definition(48000, 481)));
  // The loop below has the delay of 2 written into it, so the test stops here if the model
  // declares another.
  ASSERT_EQ(runner.lookahead_hops(), 2u);
  std::mt19937 rng(7);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 20; ++i) inputs.push_back(awkward_spectrum(481, rng));
  const std::vector<float> zero(2 * 481, 0.0f);
  std::vector<float> buffer(2 * 481);
  const testing::AllocationScope scope;
  int since_reset = 0;
  for (int i = 0; i < 20; ++i, ++since_reset) {
    // The reset must empty the delay line: hops 9 and 10 return zeros and hop 11 returns input 9,
    // while inputs 7 and 8 are never returned.
    if (i == 9) {
      runner.reset();
      since_reset = 0;
    }
    std::memcpy(buffer.data(), inputs[i].data(), buffer.size() * 4);
    runner.process(buffer);
    const std::vector<float>& want = since_reset >= 2 ? inputs[i - 2] : zero;
    // memcmp, because a float comparison would reject equal NaNs and accept 0 in place of -0.
    ASSERT_EQ(std::memcmp(buffer.data(), want.data(), buffer.size() * 4), 0) << "hop " << i;
  }
  EXPECT_EQ(scope.allocations(), 0u) << "processing allocated";

  // Without a declared look-ahead the spectrum comes straight back.
  model::ModelDefinition immediate = passthrough_definition(16000, 161);
  immediate.lookahead_hops = 0;
  PassThroughRunner direct(load("direct", immediate));
  std::vector<float> spectrum = awkward_spectrum(161, rng);
  const std::vector<float> original = spectrum;
  direct.process(spectrum);
  EXPECT_EQ(std::memcmp(spectrum.data(), original.data(), spectrum.size() * 4), 0);
}

TEST(PassThroughRunnerTest, ReportsTheDefinitionsValuesUnchanged) {
  model::ModelDefinition d = passthrough_definition(16000, 161);
  d.lookahead_hops = 3;
  d.default_level = 0.6f;
  d.secondary_mix = 0.3f;
  PassThroughRunner runner(load("plover-like", d));
  EXPECT_EQ(runner.model_id(), "plover-like");
  EXPECT_EQ(runner.native_sample_rate(), 16000u);
  EXPECT_EQ(runner.num_bins(), 161u);
  // The processor's delay computation relies on the model's value.
  EXPECT_EQ(runner.lookahead_hops(), 3u);
  EXPECT_EQ(runner.default_level(), 0.6f);
  EXPECT_EQ(runner.secondary_mix(), 0.3f);

  PassThroughRunner bare(load("bare", passthrough_definition()));
  // An unset value stays an empty optional and is not replaced by a number.
  EXPECT_FALSE(bare.default_level().has_value());
  EXPECT_FALSE(bare.secondary_mix().has_value());
}

TEST(PassThroughRunnerTest, KeepsItsModelAlive) {
  std::shared_ptr<const model::LoadedModel> model = load("kept", passthrough_definition());
  std::weak_ptr<const model::LoadedModel> watch = model;
  // The pointer has to be moved: a copy left in the test would keep the model alive, and the last
  // check would fail.
  auto runner = std::make_unique<PassThroughRunner>(std::move(model));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(runner->model_id(), "kept");
  runner.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(PassThroughRunnerTest, MisuseIsAProgrammingError) {
  PassThroughRunner runner(load("pass", passthrough_definition(48000, 481)));
  // One float short of the 962 that 481 bins need.
  std::vector<float> short_spectrum(2 * 481 - 1);
  EXPECT_THROW(runner.process(short_spectrum), Panic);
  model::BuiltDefinition with_network = model::testing_files::small_definition();
  // This definition carries a network, which the pass-through runner refuses already in its
  // constructor.
  EXPECT_THROW(PassThroughRunner(load("net", with_network.definition)), Panic);
}

}  // namespace
}  // namespace corvane::runner
