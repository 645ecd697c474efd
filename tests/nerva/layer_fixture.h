/*
 * Lets a test body run under a forced instruction set: setup forces the suite's parameter and
 * builds new arenas, and teardown clears the force and checks that the stack arena counts no live
 * temporaries. The body draws its inputs from a generator with a fixed seed, so each instruction
 * set sees the same numbers.
 */
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/cpu.h"
#include "nerva/arena.h"

namespace corvane::nerva::testing {

// Runs a test once per instruction set the CPU has, with fresh arenas and a
// seeded random source; checks that every temporary went back to the arenas.
class LayerTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!force_isa(GetParam())) GTEST_SKIP() << "CPU lacks " << isa_name(GetParam());
    arenas_ = Arenas::create(1 << 16, 4 << 20, 4 << 20).arenas;
  }
  void TearDown() override {
    clear_forced_isa();
    // Teardown also runs after a skipped setup, when no arenas were created.
    if (arenas_) {
      EXPECT_EQ(arenas_->stack().count(), 0u) << "stack temporaries left alive";
    }
  }

  Arenas& arenas() { return *arenas_; }

  Tensor random(std::initializer_list<uint64_t> shape, float scale = 1.0f) {
    Tensor t = Tensor::owned(shape);
    std::uniform_real_distribution<float> d(-scale, scale);
    for (uint64_t i = 0; i < t.len(); ++i) t.data()[i] = d(rng_);
    return t;
  }

  static std::vector<float> values(const Tensor& t) {
    std::vector<float> v;
    // walk yields storage offsets, so a strided view comes out in its own element order, not in
    // storage order.
    t.walk([&](uint64_t o) { v.push_back(t.data()[o]); });
    return v;
  }

  std::unique_ptr<Arenas> arenas_;
  std::mt19937 rng_{1234};
};

inline std::string isa_test_name(const ::testing::TestParamInfo<Isa>& info) {
  return isa_name(info.param);
}

#define CVN_INSTANTIATE_FOR_ALL_ISAS(Suite)                                                         \
  INSTANTIATE_TEST_SUITE_P(AllIsas, Suite,                                                           \
                           ::testing::Values(Isa::Portable, Isa::Avx2, Isa::Avx512, Isa::Neon),      \
                           ::corvane::nerva::testing::isa_test_name)

}  // namespace corvane::nerva::testing
