// The boundary in front of a recording Enhancer (probe_enhancer.cpp), loaded
// as a host loads libcorvane.so: decoded values, handle references, the
// translation of every outcome, and the slot-array forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bindings/host_library.h"
#include "bindings/probe_hooks.h"

namespace corvane::testing {
namespace {

// The probe supplies this text without the leading "Model error: ", so comparing against it also
// covers the prefix added on the way to the host.
constexpr const char* kMismatch =
    "Model error: Audio buffer configuration differs from the one provided during initialization";

// The library is loaded once for the suite, while each test gets its own Api. The live count sits
// in the library and is shared by the tests, so a handle leaked in one also upsets the counts of
// those after it.
class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new HostLibrary(CORVANE_PROBE_LIBRARY_PATH); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  // Runs after each test body, so a test has to release every reference it took, including those
  // it handed to methods.
  void TearDown() override { EXPECT_EQ(live(), 0) << "an enhancer outlived its last handle"; }

  int64_t live() const { return library_->fn<int64_t()>("cvn_probe_live_enhancers")(); }
  ProbeSettings last_settings() const {
    ProbeSettings out{};
    library_->fn<void(ProbeSettings*)>("cvn_probe_last_settings")(&out);
    return out;
  }
  // The probe returns its full channel count but copies at most 8 entries, so resize trims the
  // list to what was recorded. Beyond 8 channels the extra entries would be zeros.
  std::vector<ProbeAudioBuffer> last_planar() const {
    std::vector<ProbeAudioBuffer> out(8);
    out.resize(library_->fn<uint64_t(ProbeAudioBuffer*, uint64_t)>("cvn_probe_last_planar")(out.data(), 8));
    return out;
  }

  // Returns one reference, which the caller must free or pass to a method. The rate has to differ
  // from 1 and 2, which make the probe refuse or throw.
  uint64_t make_enhancer() {
    CallStatus status = Api::fresh();
    const uint64_t handle = api.enhancer_new(api.buffer(settings_bytes(48000, 1, 480, 2).v), &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_NE(handle, 0u);
    return handle;
  }
  // Adds a reference, usually made right in a method's argument list: the method uses up the clone
  // and the test keeps its own handle.
  uint64_t clone(uint64_t handle) {
    CallStatus status = Api::fresh();
    const uint64_t copy = api.clone(handle, &status);
    EXPECT_EQ(status.code, 0);
    return copy;
  }
  void free(uint64_t handle) {
    CallStatus status = Api::fresh();
    api.free(handle, &status);
    EXPECT_EQ(status.code, 0);
  }

  static HostLibrary* library_;
  // Dereferences library_ while the fixture is being constructed, which works because
  // SetUpTestSuite has run by then.
  Api api{*library_};
};
HostLibrary* Probe::library_ = nullptr;

TEST_F(Probe, SettingsArriveAsEncoded) {
  CallStatus status = Api::fresh();
  uint64_t handle =
      api.enhancer_new(api.buffer(settings_bytes(44100, 3, 441, 3, 0.25f, -1.5f, 1e-30f).v), &status);
  ASSERT_EQ(status.code, 0);
  // The probe records the settings before it acts on them, so this shows what the boundary
  // decoded.
  ProbeSettings seen = last_settings();
  EXPECT_EQ(seen.sample_rate, 44100u);
  EXPECT_EQ(seen.num_channels, 3u);
  EXPECT_EQ(seen.samples_per_channel, 441u);
  EXPECT_EQ(seen.model, 3);
  EXPECT_THAT(seen.present, ::testing::ElementsAre(1, 1, 1));
  // Exact comparison is right here, because the floats are only carried across and no arithmetic
  // touches them.
  EXPECT_THAT(seen.values, ::testing::ElementsAre(0.25f, -1.5f, 1e-30f));
  free(handle);

  // Values at the edge of their types: 70000 does not fit in 16 bits, and 65535 and 0xFFFFFFFF
  // would turn negative if read as signed. The lone middle optional shows that an absent field
  // takes up just its presence byte.
  handle = api.enhancer_new(api.buffer(settings_bytes(70000, 65535, 0xFFFFFFFF, 1, {}, 6.0f, {}).v), &status);
  ASSERT_EQ(status.code, 0);
  seen = last_settings();
  EXPECT_EQ(seen.sample_rate, 70000u);
  EXPECT_EQ(seen.num_channels, 65535u);
  EXPECT_EQ(seen.samples_per_channel, 0xFFFFFFFFu);
  EXPECT_EQ(seen.model, 1);
  EXPECT_THAT(seen.present, ::testing::ElementsAre(0, 1, 0));
  EXPECT_EQ(seen.values[1], 6.0f);
  free(handle);
}

TEST_F(Probe, ConstructorRefusalsAndFailures) {
  CallStatus status = Api::fresh();
  // Rate 1 makes the probe return an error, which arrives as code 1 with an encoded record. Rate 2
  // makes it throw, which arrives as code 2 with the exception's text. Both give handle 0, so
  // there is nothing to free.
  EXPECT_EQ(api.enhancer_new(api.buffer(settings_bytes(1, 1, 480, 2).v), &status), 0u);
  ASSERT_EQ(status.code, 1);
  const DecodedError error = decode_error(api.take_error(status));
  EXPECT_EQ(error.variant, 1);
  EXPECT_EQ(error.message,
            "Model error: Audio configuration (samplerate, num_channels, num_frames) is not supported by the model");

  status = Api::fresh();
  EXPECT_EQ(api.enhancer_new(api.buffer(settings_bytes(2, 1, 480, 2).v), &status), 0u);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status), "probe construction failure");
}

TEST_F(Probe, CloneAndFreeCountReferences) {
  const uint64_t handle = make_enhancer();
  EXPECT_EQ(live(), 1);
  // A clone is the same handle value with one more reference. Two clones and the original make
  // three, so the enhancer lives through two frees and goes with the third.
  EXPECT_EQ(clone(handle), handle);
  EXPECT_EQ(clone(handle), handle);
  free(handle);
  free(handle);
  EXPECT_EQ(live(), 1);
  free(handle);
  EXPECT_EQ(live(), 0);
}

TEST_F(Probe, ClonesAndFreesFromManyThreads) {
  const uint64_t handle = make_enhancer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each pass adds one reference and drops it again, 8000 pairs over the four threads. The
    // original reference is held throughout, so the count must not reach zero, and a lost update
    // would show in the live counts below.
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CallStatus status = Api::fresh();
        // The inner clone finishes before free is entered, so both can share one status.
        api.free(api.clone(handle, &status), &status);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(live(), 1);
  free(handle);
}

// Every method consumes the handle it is given, whatever the outcome.
TEST_F(Probe, MethodsConsumeTheHandleOnEveryOutcome) {
  float samples[13] = {};
  struct Case {
    const char* what;
    LibraryBuffer frame;
    int8_t code;
    std::string message;  // internal failures only
  };
  const std::string frame_prefix = "Failed to convert arg 'frame':\n";
  // A full frame record is 16 bytes. Cut to 15, it leaves 7 for the 8-byte length, hence "7 < 8";
  // with one byte added, one is left over. The last case throws an int, which has no message to
  // pass on, so a fixed text arrives. Each buffer is used for one call only.
  const Case cases[] = {
      {"processed", api.buffer(frame_bytes(samples, 4).v), 0, ""},
      {"refused", api.buffer(frame_bytes(samples, 7).v), 1, ""},
      {"short record", api.buffer(frame_bytes(samples, 4).truncate(15).v), 2,
       frame_prefix + "not enough bytes remaining in buffer (7 < 8)"},
      {"junk after record", api.buffer(frame_bytes(samples, 4).u8(0).v), 2,
       frame_prefix + "junk data left in buffer after lifting (count: 1)"},
      {"malformed buffer", LibraryBuffer{5, 3, nullptr}, 2, "null LibraryBuffer had non-zero capacity"},
      {"null samples", api.buffer(frame_bytes(nullptr, 4).v), 2, "Foreign language passed a null pointer"},
      {"non-standard exception", api.buffer(frame_bytes(samples, 13).v), 2,
       "internal failure of an unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new enhancer for each case keeps one outcome's reference error from being hidden by
    // another's.
    const uint64_t handle = make_enhancer();
    CallStatus status = Api::fresh();
    api.process(clone(handle), c.frame, &status);
    ASSERT_EQ(status.code, c.code);
    if (c.code == 1) {
      const DecodedError error = decode_error(api.take_error(status));
      EXPECT_EQ(error.variant, 1);
      EXPECT_EQ(error.message, kMismatch);
    } else if (c.code == 2) {
      EXPECT_EQ(api.take_message(status), c.message);
    }
    // The two checks catch opposite mistakes: a method that released twice would give 0 here, and
    // one that kept its reference would leave 1 after the free below.
    EXPECT_EQ(live(), 1);
    free(handle);
    EXPECT_EQ(live(), 0);
  }

  // The same for the other two methods, on a decoding failure and on the
  // last reference.
  const uint64_t handle = make_enhancer();
  CallStatus status = Api::fresh();
  // The empty buffer already fails on the frame's 8-byte address, and the return value is still 0.
  EXPECT_EQ(api.process_with_vad(clone(handle), LibraryBuffer{}, &status), 0);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status), frame_prefix + "not enough bytes remaining in buffer (0 < 8)");
  status = Api::fresh();
  // The count promises one channel but no bytes follow it, so reading that channel's address finds
  // 0 of 8.
  api.process_planar(clone(handle), api.buffer(Bytes().i32(1).v), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status),
            "Failed to convert arg 'channels':\nnot enough bytes remaining in buffer (0 < 8)");
  EXPECT_EQ(live(), 1);
  status = Api::fresh();
  // Passes the handle itself, not a clone, so the method drops the last reference and the enhancer
  // is gone without a free.
  api.process_with_vad(handle, api.buffer(frame_bytes(samples, 2).v), &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(live(), 0);
}

TEST_F(Probe, FramesAreProcessedInHostMemory) {
  const uint64_t handle = make_enhancer();
  std::vector<float> frame = {1, -2, 3, 0.5f};
  // Success leaves the status exactly as the host set it.
  uint8_t sentinel = 0;
  // The buffer fields are made-up values that a successful call must leave alone. They point at a
  // local variable, so they must not reach take_error; the status is replaced before its next use.
  CallStatus status{0, LibraryBuffer{123, 45, &sentinel}};
  api.process(clone(handle), api.buffer(frame_bytes(frame.data(), 4).v), &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(status.error_buf.capacity, 123u);
  EXPECT_EQ(status.error_buf.len, 45u);
  EXPECT_EQ(status.error_buf.data, &sentinel);
  status = Api::fresh();
  EXPECT_EQ(frame, (std::vector<float>{2, -4, 6, 1}));

  // The first call doubles all four samples to {4, -8, 12, 2} and reports 1 for an even count. The
  // second doubles only the first three and reports 0, leaving 2 in the last place.
  EXPECT_EQ(api.process_with_vad(clone(handle), api.buffer(frame_bytes(frame.data(), 4).v), &status), 1);
  EXPECT_EQ(api.process_with_vad(clone(handle), api.buffer(frame_bytes(frame.data(), 3).v), &status), 0);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(frame, (std::vector<float>{8, -16, 24, 2}));

  // A refused frame reports no speech, whatever it holds.
  float seven[7] = {};
  EXPECT_EQ(api.process_with_vad(clone(handle), api.buffer(frame_bytes(seven, 7).v), &status), 0);
  // The return value alone cannot tell a refusal from silence; the code does.
  ASSERT_EQ(status.code, 1);
  EXPECT_EQ(decode_error(api.take_error(status)).message, kMismatch);
  free(handle);
}

TEST_F(Probe, PlanarChannelsArriveInOrder) {
  const uint64_t handle = make_enhancer();
  float left[3] = {1, 2, 3}, right[3] = {4, 5, 6};
  CallStatus status = Api::fresh();
  // A signed count, then an address and a length for each channel: 4 + 2 * 16 = 36 bytes.
  api.process_planar(clone(handle),
                     api.buffer(Bytes().i32(2).u64(reinterpret_cast<uintptr_t>(left)).u64(3)
                                    .u64(reinterpret_cast<uintptr_t>(right)).u64(3).v),
                     &status);
  ASSERT_EQ(status.code, 0);
  const std::vector<ProbeAudioBuffer> seen = last_planar();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ptr, reinterpret_cast<uintptr_t>(left));
  EXPECT_EQ(seen[1].ptr, reinterpret_cast<uintptr_t>(right));
  EXPECT_EQ(seen[1].len, 3u);
  // 6 became 12, so the second channel was also processed in the host's own array.
  EXPECT_EQ(right[2], 12.0f);

  // Zero channels is valid input: the call reaches the probe, whose empty list replaces the two
  // recorded above.
  api.process_planar(clone(handle), api.buffer(Bytes().i32(0).v), &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_TRUE(last_planar().empty());

  api.process_planar(clone(handle), api.buffer(Bytes().i32(-1).v), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status),
            "Failed to convert arg 'channels':\nout of range integral type conversion attempted");

  // A count far beyond the bytes must fail on the bytes, not on memory.
  status = Api::fresh();
  // Announces 2147483647 channels but supplies 8 bytes. The first address uses them up and its
  // length finds 0 of 8. Reserving room for the announced count up front would ask for about 32
  // GiB at 16 bytes a channel.
  api.process_planar(clone(handle), api.buffer(Bytes().i32(0x7FFFFFFF).u64(0).v), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status),
            "Failed to convert arg 'channels':\nnot enough bytes remaining in buffer (0 < 8)");
  free(handle);
}

// A buffer takes three slots in the order of its fields, so slots must have room for three from
// where it points.
void to_slots(const LibraryBuffer& buffer, BindingsSlot* slots) {
  slots[0].u64 = buffer.capacity;
  slots[1].u64 = buffer.len;
  slots[2].ptr = buffer.data;
}

// A status takes four slots: code, then the error buffer's capacity, length and data. The data
// pointer is expected to be non-null even for an empty buffer, so the code is what tells success.
void expect_success_slots(const BindingsSlot* status) {
  EXPECT_EQ(status[0].i64, 0);
  EXPECT_EQ(status[1].u64, 0u);
  EXPECT_EQ(status[2].u64, 0u);
  EXPECT_NE(status[3].ptr, nullptr);
}

TEST_F(Probe, SlotFormsWriteResultAndStatus) {
  // Sized for the largest call: a handle plus a three-slot buffer going in, a return value plus a
  // four-slot status coming out.
  BindingsSlot args[4];
  BindingsSlot results[5];

  to_slots(api.buffer(settings_bytes(48000, 2, 480, 2).v), args);
  // Filled with a non-zero pattern so that a zero status slot must have been written by the call.
  std::memset(results, 0x5A, sizeof results);
  api.slot_new(args, results);
  const uint64_t handle = results[0].u64;
  ASSERT_NE(handle, 0u);
  expect_success_slots(results + 1);
  EXPECT_EQ(live(), 1);

  float frame[4] = {1, 1, 1, 1};
  // The handle takes slot 0, which moves the buffer to slots 1 to 3.
  args[0].u64 = clone(handle);
  to_slots(api.buffer(frame_bytes(frame, 4).v), args + 1);
  std::memset(results, 0xFF, sizeof results);
  api.slot_process_with_vad(args, results);
  uint8_t first[8];
  // The result is a single byte, and the other seven keep their 0xFF fill. A host must therefore
  // read just that byte, since the whole slot as a 64-bit number would include leftovers.
  std::memcpy(first, &results[0], 8);
  EXPECT_THAT(first, ::testing::ElementsAre(1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF));
  expect_success_slots(results + 1);
  EXPECT_EQ(frame[0], 2.0f);

  args[0].u64 = clone(handle);
  to_slots(api.buffer(frame_bytes(frame, 4).v), args + 1);
  std::memset(results, 0x5A, sizeof results);
  // With no return value there is no result slot, so the status starts at results[0].
  api.slot_process(args, results);
  expect_success_slots(results);

  args[0].u64 = clone(handle);
  to_slots(api.buffer(Bytes().i32(1).u64(reinterpret_cast<uintptr_t>(frame)).u64(4).v), args + 1);
  std::memset(results, 0x5A, sizeof results);
  api.slot_process_planar(args, results);
  expect_success_slots(results);

  // A refusal fills the status slots with the encoded error.
  float seven[7] = {};
  args[0].u64 = clone(handle);
  to_slots(api.buffer(frame_bytes(seven, 7).v), args + 1);
  api.slot_process(args, results);
  ASSERT_EQ(results[0].i64, 1);
  // Rebuilds a CallStatus from the four slots so that take_error can copy and release the
  // library's buffer.
  CallStatus status{1, LibraryBuffer{results[1].u64, results[2].u64, static_cast<uint8_t*>(results[3].ptr)}};
  EXPECT_EQ(decode_error(api.take_error(status)).message, kMismatch);

  // Each method call above used up its own clone, the refused one included, so only the original
  // reference is left.
  EXPECT_EQ(live(), 1);
  free(handle);
}

}  // namespace
}  // namespace corvane::testing
