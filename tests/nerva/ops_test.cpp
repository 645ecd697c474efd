/*
 * Checks tensor operations on small inputs whose results can be worked by hand: views, copies into
 * the stack or heap arena, updates in place, and the refusals that raise a Panic. Most inputs hold
 * their own storage index as value, so an expected number also tells which source element was
 * read. The activation functions have a separate suite that forces an instruction set around each
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/cpu.h"
#include "base/panic.h"
#include "nerva/arena.h"
#include "nerva/ops.h"

namespace corvane::nerva {
namespace {

using ops::Range;
using ops::kToEnd;

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() : arenas_(Arenas::create(1024, 1 << 20, 1 << 20).arenas) {}
  StackArena& stack() { return arenas_->stack(); }
  HeapArena& heap() { return arenas_->heap(); }

  // Value i sits at storage index i, so a result shows directly where each element came from.
  static Tensor iota(std::initializer_list<uint64_t> shape) {
    Tensor t = Tensor::owned(shape);
    for (uint64_t i = 0; i < t.len(); ++i) t.data()[i] = static_cast<float>(i);
    return t;
  }

  std::unique_ptr<Arenas> arenas_;
};

// Passes only if f throws a Panic whose whole message matches. A normal return is recorded as a
// failure, and any other exception type escapes to the test framework.
void expect_panic(auto&& f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "expected a panic: " << message;
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), message);
  }
}

TEST_F(OpsTest, SliceResolvesRangesAndSpan) {
  Tensor t = iota({4, 6});
  Tensor s = ops::slice(t, {Range{1, 3}, Range{2, kToEnd}});
  EXPECT_THAT(s.shape(), ::testing::ElementsAre(2, 4));
  EXPECT_THAT(s.strides(), ::testing::ElementsAre(6, 1));
  // Row 1, column 2 of a 6-wide tensor is offset 1 * 6 + 2 = 8. The view keeps the source strides,
  // so len is the span from first to last element, 1 * 6 + 3 + 1 = 10, not the 8 elements it
  // shows.
  EXPECT_EQ(s.data() - t.data(), 8);
  EXPECT_EQ(s.len(), 10u);
  // A negative start counts from the end: -2 on an axis of 6 starts at column 4.
  Tensor tail = ops::slice(t, {Range{0, kToEnd}, Range{-2, kToEnd}});
  EXPECT_EQ(tail.dim(1), 2u);
  EXPECT_EQ(tail.data()[0], 4.0f);
  EXPECT_EQ(s.storage(), Storage::Borrowed);
}

TEST_F(OpsTest, ReshapeWildcardsAndRefusals) {
  // The -1 is worked out from the remaining size: 24 / (2 * 3) = 4. Two of them would be
  // ambiguous, and other negative sizes are refused.
  Tensor r = ops::reshape(iota({24}), {2, 3, -1});
  EXPECT_THAT(r.shape(), ::testing::ElementsAre(2, 3, 4));
  EXPECT_EQ(r.storage(), Storage::Owned);  // consumed source keeps its storage
  expect_panic([&] { ops::reshape(iota({24}), {-1, -1, 6}); },
               "Cannot have multiple wildcards in reshape");
  expect_panic([&] { ops::reshape(iota({24}), {2, -3, 4}); }, "Invalid reshape input");
}

TEST_F(OpsTest, FlattenUnflattenUnsqueeze) {
  Tensor u = ops::unsqueeze(iota({3, 4}));
  // The new axis goes in front, with a stride of 3 * 4 = 12.
  EXPECT_THAT(u.shape(), ::testing::ElementsAre(1, 3, 4));
  EXPECT_THAT(u.strides(), ::testing::ElementsAre(12, 4, 1));
  // Axes from 1 onward merge, 3 * 4 = 12, while axis 0 stays.
  Tensor f = ops::flatten(iota({2, 3, 4}), 1);
  EXPECT_THAT(f.shape(), ::testing::ElementsAre(2, 12));
  Tensor q = ops::unflatten(iota({2, 10}), 1, {5, 2});
  EXPECT_THAT(q.shape(), ::testing::ElementsAre(2, 5, 2));
}

TEST_F(OpsTest, PermuteCopiesThroughTheView) {
  Tensor t = iota({1, 2, 3, 4});
  // Entry k names the source axis that becomes axis k, so [1, 2, 3, 4] turns into [1, 4, 2, 3] and
  // p[0, l, i, j] must equal t[0, i, j, l].
  Tensor p = ops::permute(t, {0, 3, 1, 2}, stack());
  ASSERT_THAT(p.shape(), ::testing::ElementsAre(1, 4, 2, 3));
  for (uint64_t l = 0; l < 4; ++l)
    for (uint64_t i = 0; i < 2; ++i)
      for (uint64_t j = 0; j < 3; ++j)
        EXPECT_EQ(p.data()[p.offset_of({0, l, i, j})], t.data()[t.offset_of({0, i, j, l})]);
  // The view reads the same elements without copying.
  Tensor v = ops::permute_view(t, {0, 3, 1, 2});
  EXPECT_FALSE(v.is_contiguous());
  // Packing the view must give the same storage order as the direct permute, so raw indices can be
  // compared.
  Tensor c = ops::contiguous(v, stack());
  for (uint64_t i = 0; i < 24; ++i) EXPECT_EQ(c.data()[i], p.data()[i]);
}

TEST_F(OpsTest, TransposeTiledAndSimpleAndRank3) {
  for (auto [a, b] : {std::pair<uint64_t, uint64_t>{100, 3}, {3, 5}, {70, 90}}) {
    Tensor src = iota({a, b});
    // The destination is allocated by the caller with the two sizes already swapped.
    Tensor dst = Tensor::owned({b, a});
    ops::transpose(src, dst);
    for (uint64_t i = 0; i < a; ++i)
      for (uint64_t j = 0; j < b; ++j) ASSERT_EQ(dst.data()[j * a + i], src.data()[i * b + j]);
  }
  Tensor src = iota({2, 3, 4});
  Tensor dst = Tensor::owned({3, 2, 4});
  // At rank 3 the first two axes swap and the last stays whole. offset_of takes four indices here,
  // with a leading 0.
  ops::transpose(src, dst);
  EXPECT_EQ(dst.data()[dst.offset_of({0, 2, 1, 3})], src.data()[src.offset_of({0, 1, 2, 3})]);
}

TEST_F(OpsTest, PadColumnsAndRows) {
  Tensor t = iota({1, 1, 2, 3});
  // The first two amounts add columns left and right, so each row of 3 grows to 5; the third, used
  // below, adds rows on top.
  Tensor lr = ops::pad(t, {1, 1, 0, 0}, stack());
  EXPECT_THAT(lr.shape(), ::testing::ElementsAre(1, 1, 2, 5));
  EXPECT_THAT(std::vector<float>(lr.data(), lr.data() + 10),
              ::testing::ElementsAre(0, 0, 1, 2, 0, 0, 3, 4, 5, 0));
  Tensor top = ops::pad(t, {0, 0, 2, 0}, stack());
  EXPECT_THAT(std::vector<float>(top.data(), top.data() + 12),
              ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5));
}

TEST_F(OpsTest, ConcatAlongAnAxisAndLast) {
  Tensor a = iota({1, 2, 3});
  Tensor b = iota({1, 2, 5});
  // Adding 100 to b tells the sources apart. Index 8 starts the second joined row: 3, 4, 5 from a,
  // then 105 to 109 from b.
  for (float& x : std::span(b.data(), b.len())) x += 100;
  const Tensor* inputs[] = {&a, &b};
  Tensor c = ops::concat(inputs, 2, stack());
  Tensor h = ops::concat_last(inputs, heap());
  EXPECT_THAT(c.shape(), ::testing::ElementsAre(1, 2, 8));
  EXPECT_THAT(std::vector<float>(c.data() + 8, c.data() + 16),
              ::testing::ElementsAre(3, 4, 5, 105, 106, 107, 108, 109));
  EXPECT_EQ(h.storage(), Storage::HeapBlock);
  EXPECT_TRUE(std::equal(c.data(), c.data() + 16, h.data()));
}

TEST_F(OpsTest, MulBroadcastsOrRefuses) {
  Tensor col = iota({1, 1, 4, 1});
  Tensor row = iota({1, 1, 1, 5});
  Tensor outer = ops::mul(col, row, heap());
  EXPECT_THAT(outer.shape(), ::testing::ElementsAre(1, 1, 4, 5));
  for (uint64_t i = 0; i < 4; ++i)
    for (uint64_t j = 0; j < 5; ++j) EXPECT_EQ(outer.data()[i * 5 + j], float(i * j));
  // The message counts axes in rank 4, where the first axis of a [2, 3] tensor is number 2.
  expect_panic([&] { ops::mul(iota({2, 3}), iota({3, 3}), heap()); },
               "Cannot broadcast dimension 2: original=2 target=3");
}

TEST_F(OpsTest, AddAssignContiguousAndStrided) {
  Tensor a = iota({2, 3});
  Tensor b = iota({3, 2});
  // b holds the rows 0 1, 2 3 and 4 5, so the view reads 0 2 4 and then 1 3 5. Adding storage in
  // order instead would give 0, 2, 4 and so on.
  const Tensor bt = ops::permute_view(b, {1, 0, 2, 3});  // [2, 3] view of b
  ops::add_assign(a, bt);
  EXPECT_THAT(std::vector<float>(a.data(), a.data() + 6), ::testing::ElementsAre(0, 3, 6, 4, 7, 10));
}

// Every instruction-set path this machine has runs the activation kernels.
class ActivationTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override {
    if (!force_isa(GetParam())) GTEST_SKIP() << "CPU lacks " << isa_name(GetParam());
  }
  // Clearing the force keeps this instruction set from reaching later tests.
  void TearDown() override { clear_forced_isa(); }
};

TEST_P(ActivationTest, MatchReferenceAndEdgeValues) {
  // The checks below use these positions, so new values belong at the end. With the 203 random
  // ones there are 213 in all, which leaves a tail of 5 after vectors of 8 or 16.
  std::vector<float> xs = {-0.5f, 0.0f, -0.0f, NAN, 2.0f, 100.0f, -100.0f, 1e-6f, -90.0f, 90.0f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
  for (int i = 0; i < 203; ++i) xs.push_back(dist(rng));
  Tensor r = Tensor::owned({xs.size()});
  Tensor s = Tensor::owned({xs.size()});
  Tensor t = Tensor::owned({xs.size()});
  std::copy(xs.begin(), xs.end(), r.data());
  std::copy(xs.begin(), xs.end(), s.data());
  std::copy(xs.begin(), xs.end(), t.data());
  ops::relu(r);
  ops::sigmoid(s);
  ops::tanh(t);
  EXPECT_EQ(r.data()[0], 0.0f);
  // -0.0 compares equal to 0, so only the sign bit shows that relu returned positive zero.
  EXPECT_FALSE(std::signbit(r.data()[2]));
  EXPECT_EQ(r.data()[3], 0.0f);
  EXPECT_EQ(r.data()[4], 2.0f);
  // Far from zero tanh must saturate to exactly 1 or -1.
  EXPECT_EQ(t.data()[5], 1.0f);
  EXPECT_EQ(t.data()[6], -1.0f);
  for (size_t i = 0; i < xs.size(); ++i) {
    // A NaN would fail any tolerance check.
    if (std::isnan(xs[i])) continue;
    const float sig = 1.0f / (1.0f + std::exp(-xs[i]));
    EXPECT_NEAR(s.data()[i], sig, 4e-7f * std::max(1.0f, sig)) << xs[i];
    // The tolerance is relative to the result, with a floor of 1e-3 on the scale: at 1e-6 the
    // allowed error is 5e-10. The sigmoid bound is in effect absolute, since its value never
    // exceeds 1.
    EXPECT_NEAR(t.data()[i], std::tanh(xs[i]), 5e-7f * std::max(1e-3f, std::fabs(std::tanh(xs[i]))))
        << xs[i];
  }
}

INSTANTIATE_TEST_SUITE_P(AllIsas, ActivationTest,
                         ::testing::Values(Isa::Portable, Isa::Avx2, Isa::Avx512, Isa::Neon),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

}  // namespace
}  // namespace corvane::nerva
