// Enhancers and the model catalogue under concurrent use. Built as a target
// of its own so that it can run under ThreadSanitizer (CORVANE_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "enhancer/catalogue.h"
#include "enhancer/host_enhancer.h"

namespace corvane {
namespace {

using testing::HostEnhancer;
using testing::LoadedLibraryTest;
using testing::Outcome;
using testing::Settings;

// Starts `count` threads running body(index) as close to together as
// possible, and joins them.
template <class Body>
void run_together(int count, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < count) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(CatalogueConcurrency, FirstRequestsForOneSlotShareOneLoad) {
  // Nothing else in this process touches the catalogue, so this is the
  // slot's first load.
  enhancer::ModelSlot& slot = enhancer::catalogue_slot(enhancer::EnhancerModel::WrenL);
  ASSERT_EQ(slot.load_attempts(), 0);
  std::vector<const enhancer::wrapper::Model*> seen(8);
  run_together(8, [&](int t) { seen[t] = &slot.model(); });
  for (const auto* model : seen) EXPECT_EQ(model, seen[0]);
  EXPECT_EQ(slot.load_attempts(), 1);

  // The same for a slot of its own, failing: one attempt, every thread told.
  const auto file = enhancer::embedded_model_file(enhancer::EnhancerModel::WrenS);
  enhancer::ModelSlot broken("broken", file.first(file.size() - 1));
  std::atomic<int> failures{0};
  run_together(8, [&](int) {
    try {
      broken.model();
    } catch (const enhancer::ModelLoadFailure&) {
      failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 8);
  EXPECT_EQ(broken.load_attempts(), 1);
}

class EnhancerConcurrency : public LoadedLibraryTest {};

// Mono WrenS at 48 kHz, level 1: the output is the placeholder model's wet
// path, the input delayed by the output delay (look-ahead 2 hops + the STFT's
// 480-sample hop).
bool delays_correctly(const HostEnhancer& host, uint64_t handle, int calls, float seed) {
  std::vector<float> input(480 * calls), output(480 * calls);
  for (size_t n = 0; n < input.size(); ++n) {
    input[n] = 0.3f * std::sin(0.02f * static_cast<float>(n) + seed) *
               std::min(1.0f, static_cast<float>(n) / 960.0f);
  }
  std::vector<float> frame(480);
  for (int call = 0; call < calls; ++call) {
    std::copy_n(input.begin() + call * 480, 480, frame.begin());
    if (host.process(handle, frame.data(), frame.size()).code != 0) return false;
    std::copy(frame.begin(), frame.end(), output.begin() + call * 480);
  }
  for (size_t n = 1440; n < output.size(); ++n) {
    if (std::fabs(output[n] - input[n - 1440]) > 2e-4f) return false;
  }
  return true;
}

// Threads racing to create the first enhancers of one model (its first
// load), then each running enhancers of its own alongside the others.
TEST_F(EnhancerConcurrency, ManyEnhancersOnSeveralThreads) {
  constexpr int kThreads = 6;
  std::atomic<int> good{0};
  run_together(kThreads, [&](int t) {
    const auto [first, created] = host.create({48000, 1, 480, 2});
    if (created.code != 0) return;
    bool ok = delays_correctly(host, first, 12, float(t));
    const int32_t models[] = {1, 2, 3};
    for (int round = 0; round < 2; ++round) {
      const auto [other, made] = host.create({16000, 2, 160, models[(t + round) % 3]});
      ok = ok && made.code == 0;
      std::vector<float> frame(320, 0.1f);
      for (int call = 0; call < 5 && ok; ++call) {
        const auto [speech, outcome] = host.process_with_vad(other, frame.data(), frame.size());
        ok = outcome.code == 0;
      }
      if (other != 0) host.free(other);
    }
    host.free(first);
    if (ok) good.fetch_add(1);
  });
  EXPECT_EQ(good.load(), kThreads);
}

// One enhancer shared by threads that each process on clones and drop
// them; whichever thread drops the last reference destroys it.
TEST_F(EnhancerConcurrency, SharedEnhancerClonedAndFreedOnSeveralThreads) {
  constexpr int kThreads = 4;
  const auto [handle, created] = host.create({48000, 2, 480, 3});
  ASSERT_EQ(created.code, 0) << created.message;
  std::vector<uint64_t> references(kThreads);
  for (uint64_t& r : references) r = host.clone(handle);
  host.free(handle);

  std::atomic<int> failures{0};
  run_together(kThreads, [&](int t) {
    std::vector<float> frame(960, 0.01f * t);
    std::vector<float> left(480, 0.2f), right(480, -0.2f);
    for (int call = 0; call < 20; ++call) {
      Outcome done;
      if (call % 2 == 0) {
        done = host.process(references[t], frame.data(), frame.size());
      } else {
        done = host.process_planar(references[t], {{left.data(), 480}, {right.data(), 480}});
      }
      if (done.code != 0) failures.fetch_add(1);
      host.free(host.clone(references[t]));
    }
    host.free(references[t]);
  });
  EXPECT_EQ(failures.load(), 0);
}

// A poisoned enhancer refuses every thread, while its clones are still
// taken and dropped concurrently.
TEST_F(EnhancerConcurrency, PoisonIsSeenByEveryThread) {
  const auto [handle, created] = host.create({48000, 1, 480, 2});
  ASSERT_EQ(created.code, 0) << created.message;
  ASSERT_EQ(host.process(handle, nullptr, 480).code, 2);
  std::atomic<int> refused{0};
  run_together(4, [&](int) {
    std::vector<float> frame(480, 0.5f);
    for (int call = 0; call < 10; ++call) {
      if (host.process(handle, frame.data(), frame.size()).code == 2) refused.fetch_add(1);
    }
  });
  EXPECT_EQ(refused.load(), 40);
  host.free(handle);
}

}  // namespace
}  // namespace corvane
