// The writer's layout of the three shipped definitions must match the shipped
// files byte for byte in everything the identifier and CRCs do not decide.

#include <gtest/gtest.h>

#include "model/definition_builder.h"
#include "model/model_writer.h"

namespace corvane::model {
namespace {

// Expected sizes in bytes for one definition. In each row below, data_region_offset plus
// data_region_len equals file_len, so the file ends with the tensor data: for PloverL, 4736 +
// 36731136 = 36735872.
struct ShippedLayout {
  EmbeddedModel model;
  uint64_t definition_len;
  uint64_t data_region_offset;
  uint64_t data_region_len;
  uint64_t file_len;
};

class ShippedLayoutTest : public testing::TestWithParam<ShippedLayout> {};

// Checks the writer's own layout record first, then what the parser reads back from the same
// bytes. The fixed numbers catch a layout change made in writer and parser together, which a round
// trip alone would accept.
TEST_P(ShippedLayoutTest, WriterReproducesTheShippedLayoutAndParsesBack) {
  const ShippedLayout& want = GetParam();
  // Zero weights: the values do not change the layout and keep this fast.
  BuiltDefinition built = build_embedded_definition(want.model, nullptr);
  EXPECT_EQ(built.tensor_count, 201u);
  WrittenModelFile written = write_model_file(built.model_id, built.definition);
  const ModelFileLayout& layout = written.layout;
  EXPECT_EQ(layout.tensor_count, 201u);
  EXPECT_EQ(layout.definition_len, want.definition_len);
  EXPECT_EQ(layout.data_region_offset, want.data_region_offset);
  EXPECT_EQ(layout.data_region_len, want.data_region_len);
  EXPECT_EQ(layout.file_len, want.file_len);

  ModelFileResult parsed = parse_model_file(written.bytes.data(), written.bytes.size());
  // A parse failure must end the test here, because file() is read next without another check.
  ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
  const ParsedModelFile& file = parsed.file();
  EXPECT_EQ(file.model_id, built.model_id);
  EXPECT_EQ(file.definition_len, want.definition_len);
  EXPECT_EQ(file.data_region_offset, want.data_region_offset);
  EXPECT_EQ(file.header_len, layout.header_len);
  // The body length leaves out the header and two further bytes of the file.
  EXPECT_EQ(file.body_len, want.file_len - 2 - layout.header_len);

  // Every view points at its own bytes inside the data region, 64-byte
  // aligned, and carries the shape the builder gave it.
  std::vector<TensorView> expected;
  // Both lists come from the same traversal, so index i stands for the same parameter in each.
  for_each_tensor(*built.definition.network.params,
                  [&](const TensorView& t) { expected.push_back(t); });
  std::vector<TensorView> got;
  for_each_tensor(*file.definition.network.params, [&](const TensorView& t) { got.push_back(t); });
  ASSERT_EQ(got.size(), 201u);
  const uint8_t* region = written.bytes.data() + file.data_region_offset;
  const uint8_t* region_end = written.bytes.data() + written.bytes.size();
  const uint8_t* previous_end = region;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto* first = reinterpret_cast<const uint8_t*>(got[i].data);
    // Greater-or-equal allows alignment gaps between tensors but rejects overlap and any order
    // other than the traversal's.
    EXPECT_GE(first, previous_end) << "tensor " << i;
    EXPECT_LE(first + got[i].len * 4, region_end) << "tensor " << i;
    // This tests the address in memory, not the file offset, so the start of the byte buffer must
    // be aligned too. The region offset already is: 4736 = 74 * 64.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 64, 0u) << "tensor " << i;
    EXPECT_EQ(got[i].len, expected[i].len) << "tensor " << i;
    EXPECT_EQ(got[i].shape, expected[i].shape) << "tensor " << i;
    EXPECT_TRUE(is_well_formed(got[i])) << "tensor " << i;
    previous_end = first + got[i].len * 4;
  }
  // The last tensor must end exactly at the end of the file, so padding may not follow it.
  EXPECT_EQ(previous_end, region_end);
}

INSTANTIATE_TEST_SUITE_P(
    Shipped, ShippedLayoutTest,
    testing::Values(ShippedLayout{EmbeddedModel::PloverL, 4644, 4736, 36731136, 36735872},
                    ShippedLayout{EmbeddedModel::WrenL, 4674, 4736, 36813056, 36817792},
                    ShippedLayout{EmbeddedModel::WrenS, 4502, 4608, 9393664, 9398272}),
    [](const auto& info) {
      switch (info.param.model) {
        case EmbeddedModel::PloverL:
          return std::string("PloverL");
        case EmbeddedModel::WrenL:
          return std::string("WrenL");
        case EmbeddedModel::WrenS:
          return std::string("WrenS");
      }
      return std::string("Unknown");
    });

}  // namespace
}  // namespace corvane::model
