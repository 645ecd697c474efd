// The embedded model files and the once-only loading of their slots.
#include "enhancer/catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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
  struct Expected {
    EnhancerModel which;
    const char* id;
    uint32_t rate;
    uint32_t bins;
    std::optional<float> default_level;
  };
  const Expected slots[] = {
      {EnhancerModel::PloverL, "plover-l-16khz-dtv5nvgu-v20", 16000, 161, 0.6f},
      {EnhancerModel::WrenS, "wren-s-48khz-kg8kp9qm-v52", 48000, 481, std::nullopt},
      {EnhancerModel::WrenL, "wren-l-48khz-7n1r44ri-v23", 48000, 481, std::nullopt},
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
    // Placeholders until the trained files are checked in: no network.
    EXPECT_EQ(d.network.kind, model::ModelNetworkKind::None);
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
