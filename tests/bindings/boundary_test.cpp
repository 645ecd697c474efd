// The exported interface of libcorvane.so as a host sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <string>
#include <vector>

#include "bindings/host_library.h"

namespace corvane::testing {
namespace {

using ::testing::StartsWith;

// The library is loaded once for the whole suite and shared through the static pointer, while
// gtest builds a new fixture object, and with it a new Api, for each test.
class Boundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new HostLibrary(CORVANE_LIBRARY_PATH); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  const HostLibrary& lib() const { return *library_; }

  static HostLibrary* library_;
  // This initializer dereferences library_, so it depends on gtest running SetUpTestSuite before
  // it constructs the first fixture object.
  Api api{*library_};
};
HostLibrary* Boundary::library_ = nullptr;

TEST_F(Boundary, ContractVersionAndChecksums) {
  EXPECT_EQ(lib().fn<uint32_t()>("ffi_plugins_corvane_bindings_bindings_contract_version")(), 30u);
  const std::pair<const char*, uint16_t> checksums[] = {
      {"bindings_plugins_corvane_bindings_checksum_constructor_enhancer_new", 685},
      {"bindings_plugins_corvane_bindings_checksum_method_enhancer_process", 9700},
      {"bindings_plugins_corvane_bindings_checksum_method_enhancer_process_with_vad", 36609},
      {"bindings_plugins_corvane_bindings_checksum_method_enhancer_process_planar", 34627},
  };
  // The name is streamed because the loop shares one assertion: without it a failure would not say
  // which function's checksum differs.
  for (const auto& [name, value] : checksums) EXPECT_EQ(lib().fn<uint16_t()>(name)(), value) << name;
}

TEST_F(Boundary, AllocFromBytesReserveAndFree) {
  CallStatus status = Api::fresh();
  const LibraryBuffer empty = api.buffer_alloc(0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  // An empty allocation still carries a non-null pointer, unlike the all-zero buffer used further
  // down, so there are two forms of empty buffer.
  EXPECT_NE(empty.data, nullptr);
  api.buffer_free(empty, &status);
  EXPECT_EQ(status.code, 0);

  const LibraryBuffer zeros = api.buffer_alloc(24, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(zeros.capacity, 24u);
  // The length equals the requested size, not 0: the 24 zero bytes count as content from the
  // start.
  EXPECT_EQ(zeros.len, 24u);
  EXPECT_EQ(std::vector<uint8_t>(zeros.data, zeros.data + 24), std::vector<uint8_t>(24, 0));
  api.buffer_free(zeros, &status);
  EXPECT_EQ(status.code, 0);

  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  LibraryBuffer copy = api.buffer_from_bytes(ForeignBytes{5, bytes.data()}, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(copy.capacity, 5u);
  EXPECT_EQ(copy.len, 5u);
  EXPECT_NE(copy.data, bytes.data());
  EXPECT_EQ(std::vector<uint8_t>(copy.data, copy.data + 5), bytes);

  // The second argument is room beyond the current length, not a total, hence at least 5 + 100 =
  // 105 below. The call takes over `copy`; from here on only `grown` is used and freed.
  const LibraryBuffer grown = api.buffer_reserve(copy, 100, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_GE(grown.capacity, 105u);
  EXPECT_EQ(grown.len, 5u);
  EXPECT_EQ(std::vector<uint8_t>(grown.data, grown.data + 5), bytes);
  std::memset(grown.data + 5, 0xAB, 100);  // the reserved room is writable
  api.buffer_free(grown, &status);
  EXPECT_EQ(status.code, 0);

  // Growing an empty buffer, including the all-zero one a host may pass.
  for (const LibraryBuffer start : {empty, LibraryBuffer{}}) {
    const LibraryBuffer room = api.buffer_reserve(start, 8, &status);
    ASSERT_EQ(status.code, 0);
    EXPECT_GE(room.capacity, 8u);
    EXPECT_EQ(room.len, 0u);
    std::memset(room.data, 1, 8);
    api.buffer_free(room, &status);
    EXPECT_EQ(status.code, 0);
  }

  // A null pointer is accepted as long as the length is 0, and the result is again an empty buffer
  // with a non-null pointer.
  const LibraryBuffer none = api.buffer_from_bytes(ForeignBytes{0, nullptr}, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(none.len, 0u);
  EXPECT_NE(none.data, nullptr);
}

TEST_F(Boundary, ForeignBytesAreChecked) {
  const uint8_t byte = 7;
  // The length comes first and is signed, so a negative one can arrive from a host; it is refused
  // even though its pointer is valid.
  const std::pair<ForeignBytes, const char*> cases[] = {
      {ForeignBytes{3, nullptr}, "null ForeignBytes had non-zero length"},
      {ForeignBytes{-1, &byte}, "bytes length negative or overflowed"},
  };
  for (const auto& [bytes, message] : cases) {
    CallStatus status = Api::fresh();
    const LibraryBuffer out = api.buffer_from_bytes(bytes, &status);
    ASSERT_EQ(status.code, 2) << message;
    EXPECT_EQ(api.take_message(status), message);
    EXPECT_EQ(out.data, nullptr);
  }
}

// A host buffer is checked before anything reads it, in a fixed order, by
// every function that takes one over.
TEST_F(Boundary, MalformedBuffersAreRefusedInOrder) {
  uint8_t storage[4] = {};
  // Fields are capacity, length, data. The rows pin the order of the checks: {5, 3, null} breaks
  // both null rules and reports the capacity, and {0, 3, null} also has a length above its
  // capacity yet reports the null pointer. Only the last row, with a real pointer, reaches the
  // length comparison.
  const std::pair<LibraryBuffer, const char*> cases[] = {
      {LibraryBuffer{5, 3, nullptr}, "null LibraryBuffer had non-zero capacity"},
      {LibraryBuffer{5, 0, nullptr}, "null LibraryBuffer had non-zero capacity"},
      {LibraryBuffer{0, 3, nullptr}, "null LibraryBuffer had non-zero length"},
      {LibraryBuffer{2, 4, storage}, "LibraryBuffer length exceeds capacity"},
  };
  for (const auto& [buffer, message] : cases) {
    SCOPED_TRACE(message);
    CallStatus status = Api::fresh();
    // The same malformed buffer goes to all three functions in turn. The last row points at stack
    // storage, so the refusal must come before the library tries to release or grow it.
    api.buffer_free(buffer, &status);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(api.take_message(status), message);

    status = Api::fresh();
    const LibraryBuffer reserved = api.buffer_reserve(buffer, 4, &status);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(api.take_message(status), message);
    EXPECT_EQ(reserved.data, nullptr);

    // As an argument the buffer is refused before decoding, so the message
    // is not wrapped in the argument's name.
    status = Api::fresh();
    EXPECT_EQ(api.enhancer_new(buffer, &status), 0u);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(api.take_message(status), message);
  }
}

TEST_F(Boundary, SettingsDecodingFailures) {
  const std::string prefix = "Failed to convert arg 'settings':\n";
  const Bytes valid = settings_bytes(48000, 1, 480, 2);
  // The truncations follow the encoding: a 4-byte field, a 2-byte field at offset 4, a 4-byte
  // field at offset 10, then three optional floats from offset 14, each a tag byte followed by 4
  // bytes if present. Cutting at 13 leaves 3 of the 4 bytes at offset 10. With the first float
  // present, its value starts at 15, so cutting at 17 leaves 2 bytes. The bad tag 2 sits at offset
  // 15, the second option.
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(), "not enough bytes remaining in buffer (0 < 4)"},
      {Bytes(valid).truncate(5), "not enough bytes remaining in buffer (1 < 2)"},
      {Bytes(valid).truncate(13), "not enough bytes remaining in buffer (3 < 4)"},
      {Bytes(valid).truncate(14), "not enough bytes remaining in buffer (0 < 1)"},
      {settings_bytes(48000, 1, 480, 0), "Invalid EnhancerModel enum value: 0"},
      {settings_bytes(48000, 1, 480, 4), "Invalid EnhancerModel enum value: 4"},
      {settings_bytes(48000, 1, 480, -7), "Invalid EnhancerModel enum value: -7"},
      {settings_bytes(48000, 1, 480, 2, 0.5f).truncate(17), "not enough bytes remaining in buffer (2 < 4)"},
      {Bytes(valid).truncate(15).u8(2).u8(0), "unexpected tag byte for Option"},
      {Bytes(valid).raw({9, 9, 9}), "junk data left in buffer after lifting (count: 3)"},
  };
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(reason);
    CallStatus status = Api::fresh();
    // The call takes the buffer over even when decoding fails, so the test does not free it.
    EXPECT_EQ(api.enhancer_new(api.buffer(bytes.v), &status), 0u);
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(api.take_message(status), prefix + reason);
  }

  // The all-zero buffer is the empty buffer: same message as no bytes.
  CallStatus status = Api::fresh();
  EXPECT_EQ(api.enhancer_new(LibraryBuffer{}, &status), 0u);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status), prefix + "not enough bytes remaining in buffer (0 < 4)");
}

// Well-formed settings of both sizes get past decoding: whatever the enhancer
// then says, it is no internal failure.
TEST_F(Boundary, WellFormedSettingsReachTheEnhancer) {
  const Bytes absent = settings_bytes(48000, 1, 480, 2);
  const Bytes present = settings_bytes(48000, 1, 480, 3, 0.05f, 6.0f, 0.0f);
  // 14 fixed bytes plus three absent tags make 17; with all three floats present it is 14 + 3 * (1
  // + 4) = 29.
  ASSERT_EQ(absent.v.size(), 17u);
  ASSERT_EQ(present.v.size(), 29u);
  for (const Bytes& bytes : {absent, present}) {
    CallStatus status = Api::fresh();
    const uint64_t handle = api.enhancer_new(api.buffer(bytes.v), &status);
    // gtest evaluates the streamed message only when the assertion fails, so on the passing path
    // the status is still intact for the branches below.
    ASSERT_NE(status.code, 2) << api.take_message(status);
    if (status.code == 0) {
      ASSERT_NE(handle, 0u);
      api.free(handle, &status);
      EXPECT_EQ(status.code, 0);
    } else {
      EXPECT_EQ(handle, 0u);
      // Any other code carries an encoded error instead of a plain message. Only the prefix is
      // compared, since the rest depends on why the model was refused.
      const DecodedError error = decode_error(api.take_error(status));
      EXPECT_EQ(error.variant, 1);
      EXPECT_THAT(error.message, StartsWith("Model error: "));
    }
  }
}

TEST_F(Boundary, NullHandleIsAnInternalFailure) {
  float sample = 0;
  CallStatus status = Api::fresh();
  // The frame itself is well formed, which leaves the null handle as the only reason to fail.
  api.process(0, api.buffer(frame_bytes(&sample, 1).v), &status);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status), "Foreign language passed a null handle");

  status = Api::fresh();
  EXPECT_EQ(api.clone(0, &status), 0u);
  ASSERT_EQ(status.code, 2);
  EXPECT_EQ(api.take_message(status), "Foreign language passed a null handle");
}

TEST_F(Boundary, SlotFormWritesTheStatusAlways) {
  // Decoding failure: handle 0 and status 2 in the result slots.
  BindingsSlot args[3];
  const LibraryBuffer bad = api.buffer(settings_bytes(16000, 1, 160, 4).v);
  // The slot form passes the buffer flattened, one slot per field in the order capacity, length,
  // data.
  args[0].u64 = bad.capacity;
  args[1].u64 = bad.len;
  args[2].ptr = bad.data;
  BindingsSlot results[5];
  // The pattern makes an unwritten slot visible: the zero handle and the status 2 checked below
  // can only come from the call.
  std::memset(results, 0x5A, sizeof results);
  api.slot_new(args, results);
  EXPECT_EQ(results[0].u64, 0u);
  ASSERT_EQ(results[1].i64, 2);
  // Slot 0 holds the return value, slot 1 the status code and slots 2 to 4 the error buffer.
  // Reassembling them into a CallStatus lets take_message read the text as for an ordinary call.
  CallStatus status{2, LibraryBuffer{results[2].u64, results[3].u64, static_cast<uint8_t*>(results[4].ptr)}};
  EXPECT_EQ(api.take_message(status),
            "Failed to convert arg 'settings':\nInvalid EnhancerModel enum value: 4");
}

TEST_F(Boundary, AsynchronousFamilyExistsAndRefusesEveryHandle) {
  const std::string base = "ffi_plugins_corvane_bindings_library_future_";
  void* const cancel = lib().symbol(base + "cancel_u8");

  // complete returns a value of its kind; the status is what tells failure.
  auto check_kind = [&]<class T>(const std::string& kind, T*) {
    SCOPED_TRACE(kind);
    // Every kind's cancel must resolve to the same address as cancel_u8, so the names are aliases
    // of one function.
    EXPECT_EQ(lib().symbol(base + "cancel_" + kind), cancel);
    // Cancel and free have no status to report through, so for an unknown handle they simply have
    // to return.
    lib().fn<void(uint64_t)>(base + "cancel_" + kind)(42);
    lib().fn<void(uint64_t)>(base + "free_" + kind)(42);

    struct Seen {
      int calls = 0;
      int8_t result = -1;
    } seen;
    // The unary plus turns the captureless lambda into a plain function pointer. Having no
    // captures, it reaches `seen` through the integer data argument.
    auto continuation = +[](uint64_t data, int8_t result) {
      Seen* s = reinterpret_cast<Seen*>(static_cast<uintptr_t>(data));
      ++s->calls;
      s->result = result;
    };
    lib().fn<void(uint64_t, LibraryFutureContinuation, uint64_t)>(base + "poll_" + kind)(
        42, continuation, reinterpret_cast<uintptr_t>(&seen));
    // Checked straight after poll without waiting: the continuation must run exactly once before
    // poll returns, while `seen` is still alive. Its result starts at -1, so the 0 must have been
    // delivered.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.result, 0);

    CallStatus status = Api::fresh();
    auto complete = lib().fn<T(uint64_t, CallStatus*)>(base + "complete_" + kind);
    // A void result cannot be compared and a LibraryBuffer is judged by its null data pointer; the
    // remaining kinds must return zero.
    if constexpr (std::is_void_v<T>) {
      complete(42, &status);
    } else if constexpr (std::is_same_v<T, LibraryBuffer>) {
      EXPECT_EQ(complete(42, &status).data, nullptr);
    } else {
      EXPECT_EQ(complete(42, &status), T{});
    }
    ASSERT_EQ(status.code, 2);
    EXPECT_EQ(api.take_message(status), "no asynchronous call exists for handle 42");
  };
  // The name selects the symbol and the pointer type sets the return type it is called with, so
  // the two must match in every row.
  check_kind("u8", static_cast<uint8_t*>(nullptr));
  check_kind("i8", static_cast<int8_t*>(nullptr));
  check_kind("u16", static_cast<uint16_t*>(nullptr));
  check_kind("i16", static_cast<int16_t*>(nullptr));
  check_kind("u32", static_cast<uint32_t*>(nullptr));
  check_kind("i32", static_cast<int32_t*>(nullptr));
  check_kind("u64", static_cast<uint64_t*>(nullptr));
  check_kind("i64", static_cast<int64_t*>(nullptr));
  check_kind("f32", static_cast<float*>(nullptr));
  check_kind("f64", static_cast<double*>(nullptr));
  check_kind("library_buffer", static_cast<LibraryBuffer*>(nullptr));
  check_kind("void", static_cast<void*>(nullptr));
}

}  // namespace
}  // namespace corvane::testing
