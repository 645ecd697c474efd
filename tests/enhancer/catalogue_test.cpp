// The embedded model files and the once-only loading of their slots.
#include "enhancer/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/model_file.h"
#include "model/model_writer.h"
#include "sdk/model_handle.h"

namespace corvane::enhancer {
namespace {

using ::testing::HasSubstr;

// The permissions of the mapping that holds `address`, e.g. "r--p".
std::string mapping_permissions(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t begin = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, permissions) == 3 && begin <= at &&
        at < end) {
      return permissions;
    }
  }
  return "unmapped";
}

TEST(CatalogueTest, EmbeddedFilesAreAlignedReadOnlyModelsOfTheirSlot) {
  // A trained file keeps the shipped layout exactly: the definition's length,
  // where the data region starts and the file's length are fixed by the
  // network's definition, whatever the weights.
  struct Expected {
    EnhancerModel which;
    const char* id;
    const char* source_file;  // the file the build embedded in the slot
    uint32_t rate;
    uint32_t bins;
    std::optional<float> default_level;
    model::ModelNetworkKind network;
    uint32_t definition_len;
    uint64_t data_region_offset;
    uint64_t file_len;
  };
  const Expected slots[] = {
      {EnhancerModel::PloverL, "plover-l-16khz-dtv5nvgu-v20", CORVANE_EMBEDDED_FILE_PLOVER_L, 16000, 161, 0.6f,
       model::ModelNetworkKind::DfNet, 4644, 4736, 36735872},
      {EnhancerModel::WrenS, "wren-s-48khz-kg8kp9qm-v52", CORVANE_EMBEDDED_FILE_WREN_S, 48000, 481,
       std::nullopt, model::ModelNetworkKind::DfNetAlt, 4502, 4608, 9398272},
      {EnhancerModel::WrenL, "wren-l-48khz-7n1r44ri-v23", CORVANE_EMBEDDED_FILE_WREN_L, 48000, 481,
       std::nullopt, model::ModelNetworkKind::DfNetAlt, 4674, 4736, 36817792},
  };
  for (const Expected& e : slots) {
    SCOPED_TRACE(e.id);
    const std::span<const uint8_t> file = embedded_model_file(e.which);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(file.data()) % 64, 0u);
    EXPECT_EQ(mapping_permissions(file.data()).substr(0, 2), "r-");
    EXPECT_EQ(mapping_permissions(file.data() + file.size() - 1).substr(0, 2), "r-");

    const model::ModelFileResult parsed = model::parse_model_file(file.data(), file.size());
    ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
    const model::ModelDefinition& d = parsed.file().definition;
    EXPECT_EQ(parsed.file().model_id, e.id);
    EXPECT_EQ(parsed.file().file_len, file.size());
    EXPECT_EQ(d.native_sample_rate, e.rate);
    EXPECT_EQ(d.num_bins, e.bins);
    EXPECT_EQ(d.lookahead_hops, 2u);
    EXPECT_EQ(d.default_level, e.default_level);
    EXPECT_FALSE(d.secondary_mix.has_value());
    // The slot holds the chosen file byte for byte.
    std::ifstream in(e.source_file, std::ios::binary);
    const std::vector<uint8_t> source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(source.size(), file.size()) << e.source_file;
    EXPECT_TRUE(std::equal(source.begin(), source.end(), file.begin()));
    if (d.network.kind == model::ModelNetworkKind::None) continue;  // a build-time placeholder
    EXPECT_EQ(d.network.kind, e.network);
    EXPECT_EQ(parsed.file().definition_len, e.definition_len);
    EXPECT_EQ(parsed.file().data_region_offset, e.data_region_offset);
    EXPECT_EQ(parsed.file().file_len, e.file_len);
  }
}

TEST(CatalogueTest, EachSlotLoadsOnceAndKeepsItsModel) {
  for (EnhancerModel which : {EnhancerModel::PloverL, EnhancerModel::WrenS, EnhancerModel::WrenL}) {
    ModelSlot& slot = catalogue_slot(which);
    const wrapper::Model& first = slot.model();
    EXPECT_EQ(&slot.model(), &first);
    EXPECT_EQ(&catalogue_slot(which).model(), &first);
    EXPECT_EQ(slot.load_attempts(), 1);
    EXPECT_EQ(slot.bytes().data(), embedded_model_file(which).data());
    // The model is made in place: the SDK refers to the embedded array.
    const auto shared = sdk::model_shared(first.handle());
    EXPECT_EQ(shared->file().file_data, embedded_model_file(which).data());
  }
}

// A trained model embedded in a slot must act like one: steady white noise
// at -30 dBFS comes out well below its input level once the network has
// settled. A model whose weights were mangled on the way in (or a
// placeholder shipped by mistake under a network definition) passes noise
// through at its own level or blows it up.
TEST(CatalogueTest, EmbeddedNetworksSuppressSteadyNoise) {
  for (EnhancerModel which : {EnhancerModel::PloverL, EnhancerModel::WrenS, EnhancerModel::WrenL}) {
    const std::span<const uint8_t> file = embedded_model_file(which);
    const model::ModelFileResult parsed = model::parse_model_file(file.data(), file.size());
    ASSERT_TRUE(parsed.ok());
    if (parsed.file().definition.network.kind == model::ModelNetworkKind::None) continue;
    SCOPED_TRACE(parsed.file().model_id);
    const uint32_t rate = parsed.file().definition.native_sample_rate;
    auto processor = wrapper::Processor::create(catalogue_slot(which).model());
    ASSERT_TRUE(processor.ok());
    ASSERT_TRUE(processor.value().initialize(rate, 1, rate / 100, false).ok());

    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0f, 0.0316f);  // -30 dBFS
    double in_energy = 0.0, out_energy = 0.0;
    std::vector<float> frame(rate / 100);
    for (int hop = 0; hop < 300; ++hop) {
      for (float& x : frame) x = normal(generator);
      const bool settled = hop >= 100;  // after one second
      if (settled) for (float x : frame) in_energy += double(x) * x;
      ASSERT_TRUE(processor.value().process_interleaved(frame).ok());
      if (settled) for (float y : frame) out_energy += double(y) * y;
    }
    // The level a model starts at mixes the input back in: 0.6 keeps at least
    // 0.4 of it, about -8 dB, so the bound allows for it.
    const float level = parsed.file().definition.default_level.value_or(1.0f);
    const double floor_db = 20.0 * std::log10(std::max(1.0 - level, 1e-3));
    const double change_db = 10.0 * std::log10(out_energy / in_energy);
    EXPECT_LT(change_db, std::max(floor_db + 3.0, -10.0));
  }
}

TEST(CatalogueTest, FailedLoadIsFinal) {
  const auto unaligned = model::AlignedBytes::copy_of(embedded_model_file(EnhancerModel::WrenS), 8);
  ModelSlot slot("WrenS", unaligned.span());
  try {
    slot.model();
    FAIL() << "an unaligned model was loaded";
  } catch (const ModelLoadFailure& e) {
    EXPECT_THAT(e.what(), HasSubstr("ModelDataUnaligned"));
    EXPECT_THAT(e.what(), HasSubstr("WrenS"));
  }
  for (int again = 0; again < 2; ++again) {
    try {
      slot.model();
      FAIL() << "a failed slot loaded on a later request";
    } catch (const ModelLoadFailure& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed earlier"));
    }
  }
  EXPECT_EQ(slot.load_attempts(), 1);
}

}  // namespace
}  // namespace corvane::enhancer
