// Truncated and corrupted model files through the SDK: every one is refused
// with its status, from memory and from a file, and nothing is left behind:
// no handle, no descriptor, no mapping and (in the sanitizer build, checked
// here and again by LeakSanitizer at exit) no memory.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "model/model_writer.h"
#include "model/test_files.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"
#include "sdk/processor_fixture.h"
#include "sdk/status.h"
#include "support/process_resources.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define CVN_LEAK_CHECKED 1
#endif

namespace corvane::sdk {
namespace {

using model::AlignedBytes;

constexpr int32_t kInvalid = code(Status::ModelInvalid);

// Fails the test if memory allocated so far is no longer reachable. Only the
// sanitizer build can tell.
void expect_no_leaks() {
#ifdef CVN_LEAK_CHECKED
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaked memory";
#endif
}

using corvane::testing::is_mapped;
using corvane::testing::open_descriptors;

// The toy network of the shipped structure, ready to run: a few kilobytes.
AlignedBytes network_file() {
  model::BuiltDefinition built = testing_support::small_network();
  return model::write_model_file(built.model_id, built.definition).bytes;
}

struct Refusal {
  std::string name;
  AlignedBytes bytes;
  int32_t status;
};

std::vector<Refusal> refusals() {
  const AlignedBytes valid = network_file();
  std::vector<Refusal> cases;
  // Every prefix through the header and the definition, then every few
  // hundred bytes through the weights, the empty file included.
  for (size_t len = 0; len < valid.size(); len += len < 1024 ? 1 : 251) {
    cases.push_back({"first " + std::to_string(len) + " bytes",
                     AlignedBytes::copy_of(valid.span().first(len)), kInvalid});
  }
  // One bit flipped at positions across the header, the definition and the
  // weights: the checksums (or the magic) catch every one.
  for (size_t at = 0; at < valid.size(); at += 1 + at / 8) {
    AlignedBytes flipped = AlignedBytes::copy_of(valid.span());
    flipped[at] ^= 0x10;
    cases.push_back({"bit flipped at " + std::to_string(at), std::move(flipped), -1});
  }
  cases.push_back({"one word off alignment", AlignedBytes::copy_of(valid.span(), 8),
                   code(Status::ModelDataUnaligned)});
  model::WriteOptions v2;
  v2.format_version = 2;
  model::BuiltDefinition built = testing_support::small_network();
  cases.push_back({"format version 2", model::write_model_file(built.model_id, built.definition, v2).bytes,
                   code(Status::ModelVersionUnsupported)});
  return cases;
}

TEST(MalformedModel, RefusedFromMemoryWithItsStatusAndNothingLeaks) {
  for (const Refusal& r : refusals()) {
    Model* slot = nullptr;
    const int32_t status = model_create_from_buffer(&slot, r.bytes.data(), r.bytes.size());
    if (r.status < 0) {
      // A flip in the format version reads as a version the reader does
      // not know; anywhere else the file is invalid.
      EXPECT_TRUE(status == kInvalid || status == code(Status::ModelVersionUnsupported))
          << r.name << ": " << status;
    } else {
      EXPECT_EQ(status, r.status) << r.name;
    }
    EXPECT_EQ(slot, nullptr) << r.name;
  }
  expect_no_leaks();
}

TEST(MalformedModel, RefusedFromAFileWithItsStatusAndNothingKept) {
  const std::string dir = ::testing::TempDir();
  const AlignedBytes valid = network_file();
  const int descriptors = open_descriptors();
  const size_t lengths[] = {0, 1, 2, 7, 64, valid.size() / 2, valid.size() - 1};
  for (const size_t len : lengths) {
    const std::string path = dir + "cvn_truncated_" + std::to_string(len) + ".cvm";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(valid.data()), static_cast<std::streamsize>(len));
    Model* slot = nullptr;
    EXPECT_EQ(model_create_from_file(&slot, path.c_str()), kInvalid) << len << " bytes";
    EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(is_mapped(path)) << len << " bytes";
    ::unlink(path.c_str());
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  expect_no_leaks();
}

// Files that load but whose network cannot be built or run: the processor is
// refused, the model stays usable, and the failed assembly leaves nothing.
TEST(MalformedModel, NetworksThatCannotBeAssembledAreRefusedWithoutLeaks) {
  struct Case {
    std::string name;
    void (*damage)(model::ModelDefinition&);
  };
  const Case cases[] = {
      {"no working memory", [](model::ModelDefinition& d) { d.heap_arena_bytes = 0; }},
      {"starved stack", [](model::ModelDefinition& d) { d.stack_arena_bytes = 64; }},
      {"no state", [](model::ModelDefinition& d) { d.state_bytes = 0; }},
      {"a terabyte of arena", [](model::ModelDefinition& d) { d.heap_arena_bytes = uint64_t{1} << 40; }},
      {"bins do not match the network",
       [](model::ModelDefinition& d) { d.num_bins = 33; }},
  };
  for (const Case& c : cases) {
    model::BuiltDefinition built = testing_support::small_network();
    c.damage(built.definition);
    const AlignedBytes bytes = model::write_model_file(built.model_id, built.definition).bytes;
    Model* model = nullptr;
    ASSERT_EQ(model_create_from_buffer(&model, bytes.data(), bytes.size()), 0) << c.name;
    Processor* processor = nullptr;
    EXPECT_EQ(processor_create(&processor, model), kInvalid) << c.name;
    EXPECT_EQ(processor, nullptr) << c.name;
    uint32_t rate = 0;
    EXPECT_EQ(model_get_optimal_sample_rate(model, &rate), 0);
    model_destroy(model);
  }
  expect_no_leaks();
}

}  // namespace
}  // namespace corvane::sdk
