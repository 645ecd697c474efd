/*
 * Takes network definitions filled with seeded weights through writing, parsing, loading and
 * running, and checks the runner and the network it assembles. The embedded networks must stay
 * within their declared arenas, process without allocating, repeat their outputs after a reset and
 * move each frame through the window. A table of small changes to a working definition then checks
 * the text of each refusal. Creation and assembly return a variant that holds either the object or
 * a refusal string, so the tests look at the alternative before using it. The last tests compare
 * bfloat16 weights with floats and try an arena that is too small.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "model/definition_builder.h"
#include "model/model_writer.h"
#include "model/test_files.h"
#include "runner/df_net_runner.h"
#include "support/allocation_counter.h"

namespace corvane::runner {
namespace {

using model::EmbeddedModel;

// A written, parsed and loaded model built from a definition with seeded weights.
std::shared_ptr<const model::LoadedModel> load(const model::BuiltDefinition& built) {
  auto written = std::make_shared<model::WrittenModelFile>(model::write_model_file(built.model_id, built.definition));
  auto parsed = model::parse_model_file(written->bytes.data(), written->bytes.size());
  EXPECT_TRUE(parsed.ok());
  // The written file is handed over along with the parsed one, so its bytes live as long as the
  // loaded model that refers to them.
  return std::make_shared<model::LoadedModel>(std::move(parsed).file(), written);
}

// A refusal is recorded as a failure with its text and comes back as null, so callers must check
// the pointer before using the runner.
std::unique_ptr<DfNetRunner> create(const model::BuiltDefinition& built) {
  auto made = DfNetRunner::create(load(built));
  if (auto* refusal = std::get_if<std::string>(&made)) {
    ADD_FAILURE() << *refusal;
    return nullptr;
  }
  return std::move(std::get<0>(made));
}

std::vector<float> random_spectrum(std::mt19937& rng, uint32_t bins, float scale = 30.0f) {
  std::normal_distribution<float> d(0.0f, scale);
  // Each bin has two adjacent values: bin 7 is at indices 14 and 15.
  std::vector<float> s(2 * bins);
  for (float& x : s) x = d(rng);
  return s;
}

struct Embedded {
  EmbeddedModel which;
  const char* name;
};

class EmbeddedNetworks : public ::testing::TestWithParam<Embedded> {
 protected:
  // The fixed seed gives every run the same weights, so a failure can be repeated.
  void SetUp() override { built_ = model::build_embedded_definition(GetParam().which, model::seeded_filler(11)); }
  model::BuiltDefinition built_;
};

TEST_P(EmbeddedNetworks, RunWithinDeclaredArenasWithoutAllocating) {
  auto runner = create(built_);
  ASSERT_NE(runner, nullptr);
  const model::ModelDefinition& def = built_.definition;
  std::mt19937 rng(1);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 20; ++i) inputs.push_back(random_spectrum(rng, def.num_bins));
  // The inputs are built before the scope opens, so that only allocations made by process() are
  // counted.
  const testing::AllocationScope scope;
  for (auto& in : inputs) runner->process(in);
  EXPECT_EQ(scope.allocations(), 0u);
  // process() works in place, so inputs now holds the outputs.
  for (const auto& out : inputs)
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  const ArenaUsage used = runner->arena_usage();
  std::printf("%s needs state %llu, stack %llu, heap %llu bytes (declared %llu, %llu, %llu)\n", GetParam().name,
              (unsigned long long)used.state_bytes, (unsigned long long)used.stack_bytes,
              (unsigned long long)used.heap_bytes, (unsigned long long)def.state_bytes,
              (unsigned long long)def.stack_arena_bytes, (unsigned long long)def.heap_arena_bytes);
  // The declared sizes are upper limits: the network may need less, as the printed line shows, but
  // not more.
  EXPECT_LE(used.state_bytes, def.state_bytes);
  EXPECT_LE(used.stack_bytes, def.stack_arena_bytes);
  EXPECT_LE(used.heap_bytes, def.heap_arena_bytes);
}

TEST_P(EmbeddedNetworks, SilenceStaysSilentAndResetRepeatsTheFirstOutputs) {
  auto runner = create(built_);
  ASSERT_NE(runner, nullptr);
  const uint32_t bins = built_.definition.num_bins;
  std::vector<float> zero(2 * bins, 0.0f);
  for (int i = 0; i < 3; ++i) {
    runner->process(zero);
    // Exact zero is required, not merely a small value. The buffer then serves as the next silent
    // input.
    for (float v : zero) ASSERT_EQ(v, 0.0f);
  }
  std::mt19937 rng(2);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 6; ++i) inputs.push_back(random_spectrum(rng, bins));
  auto run = [&] {
    // Works on a copy, because process() overwrites its argument and the second run needs the same
    // inputs.
    std::vector<std::vector<float>> outs = inputs;
    for (auto& s : outs) runner->process(s);
    return outs;
  };
  // The silent hops above have already advanced the runner, so it is reset before the first run as
  // well; both runs then start from the same state.
  runner->reset();
  const auto first = run();
  runner->reset();
  EXPECT_EQ(run(), first);
}

TEST_P(EmbeddedNetworks, OneFrameTravelsThroughTheWindow) {
  auto runner = create(built_);
  ASSERT_NE(runner, nullptr);
  const uint32_t bins = built_.definition.num_bins;
  const uint64_t K = built_.definition.network.params->df_order;
  std::mt19937 rng(3);
  std::vector<float> frame = random_spectrum(rng, bins);
  const std::vector<float> original = frame;
  runner->process(frame);
  // The loop runs one step past the window's length to see the frame leave. With K = 5 it sits in
  // slot 4 at call 0, in slot 0 at call 4 and in none at call 5.
  for (uint64_t call = 0; call <= K; ++call) {
    // After `call` further silent hops the frame sits in slot K-1-call.
    const auto w = runner->window();
    for (uint64_t slot = 0; slot < K; ++slot) {
      const bool here = call < K && slot == K - 1 - call;
      // The window is laid out as [part, bin, slot], while the spectrum interleaves the two parts.
      // Bin 7 is therefore read at 7 * K and (bins + 7) * K here, but at 14 and 15 in the
      // original.
      EXPECT_EQ(w[7 * K + slot], here ? original[14] : 0.0f) << "call " << call << " slot " << slot;
      EXPECT_EQ(w[(bins + 7) * K + slot], here ? original[15] : 0.0f);
    }
    // A new silent buffer for each hop, since process() writes its output over the old one.
    std::vector<float> zero(2 * bins, 0.0f);
    runner->process(zero);
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, EmbeddedNetworks,
                         ::testing::Values(Embedded{EmbeddedModel::PloverL, "PloverL"},
                                           Embedded{EmbeddedModel::WrenL, "WrenL"},
                                           Embedded{EmbeddedModel::WrenS, "WrenS"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Assembly refusals, on the small network of the shipped structure.
struct Refusal {
  const char* name;
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing.
  void (*mutate)(model::ModelDefinition&);
  const char* message;  // a prefix of the refusal
};

// Gives the mutations write access to the network parameters. The definition must have a network,
// as the pointer is dereferenced unchecked.
model::DfNetParams& net(model::ModelDefinition& d) { return *d.network.params; }

// Each entry spoils one setting or weight. WrongShape swaps two dimensions, which keeps the number
// of elements, so the refusal has to come from comparing the shape and not the size.
const Refusal kRefusals[] = {
    {"Transposed", [](auto& d) { net(d).upsampling = model::UpsampleConv::Transposed; },
     "not implemented: Transposed upsampling convolution not supported yet"},
    {"MissingPointwise", [](auto& d) { net(d).erb_conv1.pointwise.reset(); },
     "Conv2dNormAct is configured with a separable layer but no weights were provided"},
    {"MissingShufflePointwise", [](auto& d) { net(d).erb_up2.pointwise.reset(); },
     "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were provided"},
    {"MissingGroup", [](auto& d) { net(d).df_out.group[1].reset(); }, "Item should exist"},
    {"MissingGruLayer", [](auto& d) { net(d).df_gru.gru.layers[1].reset(); }, "GruParams missing layer parameters"},
    {"MissingBiasIh", [](auto& d) { net(d).encoder_gru.gru.layers[0]->bias_ih.reset(); },
     "GRU layer was configured with bias but no input-hidden bias was provided"},
    {"MissingBiasHh", [](auto& d) { net(d).erb_gru.gru.layers[0]->bias_hh.reset(); },
     "GRU layer was configured with bias but no hidden-hidden bias was provided"},
    {"MissingLinearOut", [](auto& d) { net(d).erb_gru.linear_out.reset(); },
     "No weights provided for output GroupedLinear layer"},
    {"TooManyGroups", [](auto& d) { net(d).linear_groups = 9; }, "linear_groups must be between 1 and 8"},
    {"ThreeGruLayers", [](auto& d) { net(d).df_gru_layers = 3; }, "At most 2 GRU layers"},
    {"SigmoidFilter", [](auto& d) { net(d).df_activation = model::Activation::Sigmoid; },
     "The deep-filter decoder supports only Tanh or Linear"},
    {"WrongShape", [](auto& d) { std::swap(net(d).df_conv1.conv.weight.shape[2], net(d).df_conv1.conv.weight.shape[3]); },
     "Weight df_conv1.conv.weight has shape"},
    {"LookaheadBeyondWindow", [](auto& d) { net(d).df_lookahead = 5; }, "The network's hyper-parameters"},
};

class AssemblyRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(AssemblyRefusals, RefuseWithTheirMessage) {
  model::BuiltDefinition built = model::testing_files::small_definition();
  model::ModelDefinition& def = built.definition;
  // The unchanged definition has to assemble first; otherwise a refusal further down could have a
  // cause other than the mutation.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<nerva::DfNet>>(nerva::DfNet::assemble(net(def), def.num_bins)));
  GetParam().mutate(def);
  auto result = nerva::DfNet::assemble(net(def), def.num_bins);
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_THAT(std::get<std::string>(result), ::testing::StartsWith(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Cases, AssemblyRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Assembly, ConstantsAndIgnoredRecords) {
  model::BuiltDefinition built = model::build_embedded_definition(EmbeddedModel::PloverL, model::seeded_filler(3));
  model::DfNetParams& p = net(built.definition);
  auto made = nerva::DfNet::assemble(p, 161);
  auto& dfnet = *std::get<0>(made);
  EXPECT_FLOAT_EQ(dfnet.wnorm(), 0.003125f);
  EXPECT_EQ(dfnet.current_frame(), 2u);
  EXPECT_EQ(dfnet.feature_start(), 2u);
  // The end is exclusive: the range 2 to 5 covers feature frames 2, 3 and 4. A look-ahead of 1
  // below moves both ends down by one.
  EXPECT_EQ(dfnet.feature_end(), 5u);

  p.conv_lookahead = 1;  // feature frames 1, 2 and 3
  p.encoder_gru.linear_out = p.erb_gru.linear_out;  // present but unused: ignored
  p.encoder_gru_layers = 0;                          // projections only
  auto moved = nerva::DfNet::assemble(p, 161);
  // The refusal text is fetched only if the assertion fails. On success the variant holds no
  // string and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<nerva::DfNet>>(moved)) << std::get<std::string>(moved);
  EXPECT_EQ(std::get<0>(moved)->feature_start(), 1u);
  EXPECT_EQ(std::get<0>(moved)->feature_end(), 4u);
}

// A file whose weights are all bfloat16 values gets a bfloat16 copy that its
// networks read: the frames must be those of the network reading the floats.
TEST(Assembly, Bfloat16WeightsGiveTheSameFrames) {
  const model::WeightFiller seeded = model::seeded_filler(5);
  const model::WeightFiller rounded = [seeded](std::span<float> elements, model::WeightRole role) {
    seeded(elements, role);
    for (float& x : elements) {
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      // Rounds to the nearest value with an empty low half by adding half a unit and clearing 16
      // bits: 0x3f809000 becomes 0x3f811000 and then 0x3f810000, while 0x3f807fff falls back to
      // 0x3f800000.
      bits = (bits + 0x8000u) & 0xffff0000u;
      std::memcpy(&x, &bits, sizeof bits);
    }
  };
  // The same seed without the rounding leaves bits in the low halves, so no bfloat16 copy is made.
  EXPECT_EQ(load(model::build_embedded_definition(EmbeddedModel::WrenS, model::seeded_filler(5)))->bf16_weights(),
            nullptr);
  const auto loaded = load(model::build_embedded_definition(EmbeddedModel::WrenS, rounded));
  const model::Bf16Weights* bf16 = loaded->bf16_weights();
  ASSERT_NE(bf16, nullptr);
  const model::ModelDefinition& def = loaded->definition();
  // The copy holds the high halves of the file's floats, and only inside the region.
  const model::TensorView& bank = def.network.params->erb_filterbank;
  // find() takes the address and length of a weight in the float data and returns the matching
  // place in the copy.
  const uint16_t* bank16 = bf16->find(bank.data, bank.len);
  ASSERT_NE(bank16, nullptr);
  for (uint64_t i = 0; i < bank.len; ++i) {
    uint32_t bits;
    std::memcpy(&bits, bank.data + i, sizeof bits);
    // Shifting the half back up restores the float exactly, because the low 16 bits of the rounded
    // weights are zero.
    ASSERT_EQ(uint32_t(bank16[i]) << 16, bits) << i;
  }
  // A length that runs past the weights yields null even though the start address is valid, and so
  // does a null address.
  EXPECT_EQ(bf16->find(bank.data, uint64_t(1) << 40), nullptr);
  EXPECT_EQ(bf16->find(nullptr, 1), nullptr);

  auto halves = nerva::DfNet::assemble(*def.network.params, def.num_bins, bf16);
  auto floats = nerva::DfNet::assemble(*def.network.params, def.num_bins);
  // Each network gets its own arenas, so neither can read or overwrite the other's state over the
  // four hops.
  auto halves_arenas = nerva::Arenas::create(def.state_bytes, def.stack_arena_bytes, def.heap_arena_bytes).arenas;
  auto floats_arenas = nerva::Arenas::create(def.state_bytes, def.stack_arena_bytes, def.heap_arena_bytes).arenas;
  const uint64_t F = def.num_bins, K = def.network.params->df_order;
  std::mt19937 rng(9);
  std::normal_distribution<float> d(0.0f, 30.0f);
  std::vector<float> window(2 * F * K);
  for (int hop = 0; hop < 4; ++hop) {
    for (float& x : window) x = d(rng);
    const nerva::Tensor in = nerva::Tensor::borrowed(window.data(), {1, 2, F, K});
    nerva::Tensor a = std::get<0>(halves)->forward(*halves_arenas, in);
    nerva::Tensor b = std::get<0>(floats)->forward(*floats_arenas, in);
    // The outputs are compared byte by byte, so reading the weights as bfloat16 may not change
    // even a rounding or the sign of a zero.
    ASSERT_EQ(std::memcmp(a.data(), b.data(), 2 * F * sizeof(float)), 0) << "hop " << hop;
  }
}

TEST(Runner, RefusesArenasTooSmallForTheNetwork) {
  model::BuiltDefinition built = model::build_embedded_definition(EmbeddedModel::WrenS, model::seeded_filler(4));
  // The definition stays valid apart from this size. Creation has to report it as a refusal string
  // rather than leave it to the first frame.
  built.definition.heap_arena_bytes = 4096;
  auto made = DfNetRunner::create(load(built));
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_THAT(std::get<std::string>(made), ::testing::HasSubstr("arena sizes are too small"));
}

}  // namespace
}  // namespace corvane::runner
