// libFuzzer target for the exported interface: a script of calls made the
// way a host makes them, through the library's real entry points (normal and
// slot-array forms), with every compound argument's bytes taken from the
// input. The library may refuse anything, but only through the call status:
// status 0, 1 or 2, a message for 1 and 2, and no crash, leak or overflow.
//
// A host's audio pointers cannot be checked by anyone; where an argument
// decodes to a {pointer, length} pair, the pointer is aimed at memory this
// host owns (or left null) and the length kept within it, so that a fault
// found is the library's. Settings asking for more memory than the fuzzer
// should use are skipped.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane.h"

namespace {

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and libFuzzer
// records the input as a crash.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

constexpr uint64_t kHostFloats = 1 << 16;
float host_audio[kHostFloats];

// Starts as a success with an empty buffer, so a call that leaves the status untouched passes
// settle as a success.
CallStatus fresh() { return CallStatus{0, {0, 0, nullptr}}; }

// Checks a returned status and releases its message.
void settle(CallStatus& status) {
  require(status.code >= 0 && status.code <= 2, "status code");
  if (status.code == 0) {
    // A success must carry no buffer, which is why this path returns without freeing anything.
    require(status.error_buf.capacity == 0 && status.error_buf.len == 0, "no message on success");
    return;
  }
  require(status.error_buf.len <= status.error_buf.capacity, "message buffer");
  // Code 1 may come with an empty message; code 2 may not.
  require(status.code == 1 || status.error_buf.len > 0, "internal failure has a message");
  CallStatus freed = fresh();
  // The message buffer goes back to the library here, so a status may be settled only once.
  ffi_plugins_corvane_bindings_library_buffer_free(status.error_buf, &freed);
  require(freed.code == 0, "message buffer released");
}

// The result belongs to the caller, and no caller here frees it: each hands it to an exported call
// that takes it over. The cast to int32_t loses nothing, as the arguments built in this target are
// at most a few hundred bytes.
LibraryBuffer buffer_of(const std::vector<uint8_t>& bytes) {
  CallStatus status = fresh();
  const LibraryBuffer b = ffi_plugins_corvane_bindings_library_buffer_from_bytes(
      ForeignBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
  require(status.code == 0, "buffer from bytes");
  return b;
}

// Big-endian read, as the argument encoding has it: bytes 01 02 with width 2 give 258. There is no
// bounds check, so callers must first make sure that `at + width` is within the vector.
uint64_t get_be(const std::vector<uint8_t>& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The reverse of get_be, filled from the last byte backwards: 258 with width 2 becomes 01 02.
// Higher bits that do not fit the width are dropped, and the bytes must already exist.
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

// A {pointer, length} record at `at`: the pointer into host_audio (null
// stays null), the length within what follows it there.
void aim(std::vector<uint8_t>& arg, size_t at) {
  if (arg.size() >= at + 8) {
    const uint64_t fuzzed = get_be(arg, at, 8);
    // Offsets stay below 1024. A fuzzed pointer of 2000 becomes float 976 of host_audio, which
    // leaves 65536 - 976 = 64560 floats after it.
    const uint64_t offset = fuzzed == 0 ? 0 : fuzzed % 1024;
    const uint64_t address = fuzzed == 0 ? 0 : reinterpret_cast<uintptr_t>(host_audio + offset);
    put_be(arg, at, address, 8);
    // The + 1 lets the length reach the very end of the array: at offset 976 it falls in 0 to
    // 64560. A record cut off before its length keeps only the new pointer, and a null pointer may
    // still carry a nonzero length.
    if (arg.size() >= at + 16) put_be(arg, at + 8, get_be(arg, at + 8, 8) % (kHostFloats - offset + 1), 8);
  }
}

// Only the planar argument (method 2) starts with a 4-byte count, which stays as fuzzed; its
// records then sit at 4, 20, 36 and so on. The other methods take a single record at 0.
std::vector<uint8_t> aimed(std::vector<uint8_t> arg, int method) {
  if (method == 2) {
    for (size_t at = 4; at < arg.size(); at += 16) aim(arg, at);
  } else {
    aim(arg, 0);
  }
  return arg;
}

// Runs once per input, before the script. Later steps process this memory in place, so they may
// see the output of earlier ones instead of the pattern written here.
void fill_audio(FuzzedDataProvider& in) {
  const int kind = in.ConsumeIntegralInRange(0, 3);
  for (uint64_t i = 0; i < kHostFloats; ++i) {
    switch (kind) {
      case 0:
        host_audio[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
        break;
      case 1:
        // A full-scale square wave with a period of 100 samples, starting at -1.
        host_audio[i] = (i / 50) % 2 ? 1.0f : -1.0f;
        break;
      case 2:
        // NaN at multiples of 7, infinity at the remaining multiples of 11, and elsewhere a finite
        // value so near the float limit that multiplying it by 4 already overflows.
        host_audio[i] = i % 7 == 0 ? NAN : i % 11 == 0 ? INFINITY : 1e38f;
        break;
      default:
        host_audio[i] = 0.0f;
        break;
    }
  }
}

// Follows the record in the host's own copy of the argument, whose pointer and length were set by
// aim or well_formed_frame and so stay inside host_audio. Cut-off and null records have no samples
// to look at and count as finite.
bool all_finite(const std::vector<uint8_t>& arg, size_t at) {
  if (arg.size() < at + 16) return true;
  const uint64_t address = get_be(arg, at, 8);
  const uint64_t len = get_be(arg, at + 8, 8);
  if (address == 0) return true;
  const float* samples = reinterpret_cast<const float*>(static_cast<uintptr_t>(address));
  for (uint64_t i = 0; i < len; ++i) {
    if (!std::isfinite(samples[i])) return false;
  }
  return true;
}

// Settings small enough for a fuzzer's memory; the rest are skipped.
bool affordable(const std::vector<uint8_t>& settings) {
  if (settings.size() < 10) return true;  // refused while decoding
  const uint64_t channels = get_be(settings, 4, 2);
  const uint64_t frames = get_be(settings, 6, 4);
  // Each channel counts as at least 4096 frames, against a budget of 262144 in total. Two channels
  // of 480 frames count as 8192 and pass; 65 channels of any frame size exceed it. A 16-bit count
  // times a 32-bit one cannot overflow 64 bits.
  return channels * std::max<uint64_t>(frames, 4096) <= (uint64_t{1} << 18);
}

// Adds a reference to the enhancer under the same handle value. The exported methods consume the
// handle they are given, so each call gets a clone and the script's own reference survives.
uint64_t clone(uint64_t handle) {
  CallStatus status = fresh();
  const uint64_t copy = bindings_plugins_corvane_bindings_fn_clone_enhancer(handle, &status);
  require(status.code == 0 && copy == handle, "clone");
  return copy;
}

// Gives up one reference; the handle stays usable as long as another is held.
void release(uint64_t handle) {
  CallStatus status = fresh();
  bindings_plugins_corvane_bindings_fn_free_enhancer(handle, &status);
  require(status.code == 0, "free");
}

// Settings that decode, so that the script reaches processing: rates,
// channel counts and frame sizes of any kind, optional VAD values.
std::vector<uint8_t> well_formed_settings(FuzzedDataProvider& in) {
  constexpr uint32_t kRates[] = {8000, 16000, 22050, 44100, 48000, 96000, 192000};
  // Fixed part of the encoding: rate in bytes 0 to 3, channels in 4 and 5, frames in 6 to 9, model
  // in 10 to 13. Three optional floats follow, each a presence byte and, if that is 1, four value
  // bytes, so the whole is 17 to 29 bytes long.
  std::vector<uint8_t> b(14);
  const uint32_t rate = in.ConsumeBool() ? kRates[in.ConsumeIntegralInRange<size_t>(0, std::size(kRates) - 1)]
                                         : in.ConsumeIntegral<uint32_t>();
  const uint16_t channels = in.ConsumeIntegralInRange<uint16_t>(0, 17);
  // Half of the time the frame size is 10 ms of the chosen rate, for example 480 at 48000 or 220
  // at 22050. A huge random rate gives a huge frame size here, which affordable then filters out.
  const uint32_t frames = in.ConsumeBool() ? rate / 100 : in.ConsumeIntegralInRange<uint32_t>(0, 5000);
  put_be(b, 0, rate, 4);
  put_be(b, 4, channels, 2);
  put_be(b, 6, frames, 4);
  put_be(b, 10, in.ConsumeIntegralInRange<uint32_t>(0, 4), 4);  // 0 and 4 are no model
  for (int field = 0; field < 3; ++field) {
    const bool present = in.ConsumeBool();
    b.push_back(present ? 1 : 0);
    if (present) {
      // Raw bits reinterpreted as a float, so NaN, infinities and denormals occur as well as
      // ordinary values.
      const uint32_t bits = in.ConsumeIntegral<uint32_t>();
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(bits >> shift));
    }
  }
  return b;
}

// A frame record the enhancer will take: {pointer, channels x frames} for
// the interleaved methods, one {pointer, frames} per channel for planar.
std::vector<uint8_t> well_formed_frame(FuzzedDataProvider& in, int method) {
  const uint64_t channels = in.ConsumeIntegralInRange<uint64_t>(1, 16);
  // Chosen without regard to the settings the enhancer was made with, so a mismatch is common and
  // has to come back as a status. The largest case, 16 x 2000 = 32000 floats, fits in host_audio.
  const uint64_t frames = in.ConsumeIntegralInRange<uint64_t>(0, 2000);
  std::vector<uint8_t> b;
  auto record = [&](uint64_t offset, uint64_t len) {
    const size_t at = b.size();
    // The space has to exist before put_be writes into it; `at` keeps the old end, where the
    // record begins.
    b.resize(at + 16);
    put_be(b, at, reinterpret_cast<uintptr_t>(host_audio + offset), 8);
    put_be(b, at + 8, len, 8);
  };
  if (method == 2) {
    b.resize(4);
    put_be(b, 0, channels, 4);
    // Channels lie back to back without overlap: with 480 frames, channel 3 starts at float 1440.
    for (uint64_t c = 0; c < channels; ++c) record(c * frames, frames);
  } else {
    record(0, channels * frames);
  }
  return b;
}

// Methods 0, 1 and 2 are plain, with speech flag, and planar. `arg` is kept after its bytes have
// gone to the library, because the output check needs the addresses and lengths in it.
void process(FuzzedDataProvider& in, uint64_t handle, int method) {
  std::vector<uint8_t> arg = in.ConsumeBool()
                                 ? well_formed_frame(in, method)
                                 : aimed(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4 + 16 * 20)), method);
  const bool slots = in.ConsumeBool();
  CallStatus status = fresh();
  const LibraryBuffer buffer = buffer_of(arg);
  if (slots) {
    BindingsSlot args[4];
    BindingsSlot results[5];
    // Fills the slots with a pattern that is no valid answer: a status or speech flag the library
    // forgot to write reads as a negative number and fails the checks, where a zero would pass as
    // success.
    std::memset(results, 0xa5, sizeof results);
    args[0].u64 = clone(handle);
    args[1].u64 = buffer.capacity;
    args[2].u64 = buffer.len;
    args[3].ptr = buffer.data;
    // The speech flag takes slot 0 for method 1 and pushes the status back by one. A status needs
    // four slots (code, capacity, length, data), so that form uses all five results.
    const int first_status = method == 1 ? 1 : 0;
    if (method == 0) bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process(args, results);
    if (method == 1) {
      bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(args, results);
      require(results[0].i8 == 0 || results[0].i8 == 1, "speech flag");
    }
    if (method == 2) bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar(args, results);
    status.code = static_cast<int8_t>(results[first_status].i64);
    status.error_buf = {results[first_status + 1].u64, results[first_status + 2].u64,
                        static_cast<uint8_t*>(results[first_status + 3].ptr)};
  } else if (method == 0) {
    bindings_plugins_corvane_bindings_fn_method_enhancer_process(clone(handle), buffer, &status);
  } else if (method == 1) {
    const int8_t speech =
        bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad(clone(handle), buffer, &status);
    require(speech == 0 || speech == 1, "speech flag");
  } else {
    bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar(clone(handle), buffer, &status);
  }
  // Checked on success only, and for every kind of audio: even NaN and infinite input must leave
  // finite samples in the host's memory.
  if (status.code == 0) {
    if (method == 2) {
      for (size_t at = 4; at + 16 <= arg.size(); at += 16) require(all_finite(arg, at), "finite planar output");
    } else {
      require(all_finite(arg, 0), "finite output");
    }
  }
  settle(status);
}

using FutureComplete = void (*)(uint64_t, CallStatus*);

// The handle is an arbitrary number, not one the library gave out. The completing calls must
// answer with code 2, whereas poll, cancel and free take no status, so for them coming back
// without a crash is the whole test.
void futures(FuzzedDataProvider& in) {
  const uint64_t handle = in.ConsumeIntegral<uint64_t>();
  CallStatus status = fresh();
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: {
      static int called = 0;
      // The lambda captures nothing, as it must to convert to a C function pointer; the static
      // counter is reachable without a capture.
      ffi_plugins_corvane_bindings_library_future_poll_u64(
          handle, [](uint64_t data, int8_t result) { called += data == 7 && result == 0; }, 7);
      return;
    }
    case 1:
      ffi_plugins_corvane_bindings_library_future_cancel_library_buffer(handle);
      ffi_plugins_corvane_bindings_library_future_free_f64(handle);
      return;
    case 2:
      ffi_plugins_corvane_bindings_library_future_complete_i8(handle, &status);
      break;
    case 3: {
      const LibraryBuffer b = ffi_plugins_corvane_bindings_library_future_complete_library_buffer(handle, &status);
      // With an empty result there is nothing to free on this path.
      require(b.capacity == 0 && b.len == 0, "no buffer from a foreign future");
      break;
    }
    case 4:
      ffi_plugins_corvane_bindings_library_future_complete_void(handle, &status);
      break;
    default:
      ffi_plugins_corvane_bindings_library_future_complete_f32(handle, &status);
      break;
  }
  require(status.code == 2, "foreign future refused");
  settle(status);
}

// Each case frees what it was given under a separate status, so that `status` still holds the
// outcome of the call under test when settle reads it at the end.
void library_buffers(FuzzedDataProvider& in) {
  CallStatus status = fresh();
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const uint64_t size = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1 << 16)
                                             : in.ConsumeIntegral<uint64_t>() | (uint64_t{1} << 62);
      const LibraryBuffer b = ffi_plugins_corvane_bindings_library_buffer_alloc(size, &status);
      if (status.code == 0) {
        require(b.len == size && b.capacity >= size, "allocated buffer");
        CallStatus freed = fresh();
        ffi_plugins_corvane_bindings_library_buffer_free(b, &freed);
        require(freed.code == 0, "free allocated");
      }
      break;
    }
    case 1: {
      const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
      // A negative length, or none with no data, is the host's mistake to report.
      int32_t len = static_cast<int32_t>(bytes.size());
      // One time in eight the length is replaced by a value from -1 to -1001.
      if (in.ConsumeIntegralInRange(0, 7) == 0) len = -1 - in.ConsumeIntegralInRange<int32_t>(0, 1000);
      const bool null_data = in.ConsumeIntegralInRange(0, 7) == 0;
      const LibraryBuffer b = ffi_plugins_corvane_bindings_library_buffer_from_bytes(
          ForeignBytes{len, null_data ? nullptr : bytes.data()}, &status);
      if (status.code == 0) {
        // An accepted call must hold exactly the bytes given. The comparison is skipped for an
        // empty buffer, where memcmp could be handed a null pointer.
        require(b.len == bytes.size() && (b.len == 0 || std::memcmp(b.data, bytes.data(), b.len) == 0),
                "copied bytes");
        CallStatus grown_status = fresh();
        const uint64_t additional = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1 << 16)
                                                     : in.ConsumeIntegral<uint64_t>() | (uint64_t{1} << 62);
        // Takes `b` over whatever the outcome, so from here on only its length may be read, not
        // its data. For 10 bytes and 100 additional, the grown buffer keeps length 10 and has a
        // capacity of at least 110.
        const LibraryBuffer grown = ffi_plugins_corvane_bindings_library_buffer_reserve(b, additional, &grown_status);
        // A refused reserve took the buffer over and released it all the same.
        if (grown_status.code == 0) {
          require(grown.len == b.len && grown.capacity >= grown.len + additional, "reserved");
          CallStatus freed = fresh();
          ffi_plugins_corvane_bindings_library_buffer_free(grown, &freed);
          require(freed.code == 0, "free reserved");
        }
        settle(grown_status);
      }
      break;
    }
    case 2: {
      // Malformed buffers that point at nothing: refused, never touched.
      const LibraryBuffer bad = in.ConsumeBool() ? LibraryBuffer{in.ConsumeIntegralInRange<uint64_t>(1, 1 << 20), 0, nullptr}
                                                 : LibraryBuffer{0, in.ConsumeIntegralInRange<uint64_t>(1, 1 << 20), nullptr};
      ffi_plugins_corvane_bindings_library_buffer_free(bad, &status);
      require(status.code == 2, "malformed buffer refused");
      break;
    }
    default: {
      // Length beyond capacity on a real buffer: refused and left with the host.
      CallStatus made = fresh();
      LibraryBuffer b = ffi_plugins_corvane_bindings_library_buffer_alloc(16, &made);
      require(made.code == 0, "alloc 16");
      LibraryBuffer lying = b;
      // `lying` shares its data pointer with `b` and differs only in length, which is at least one
      // past the capacity. Had the refusal freed the memory anyway, the free of `b` below would be
      // a double free.
      lying.len = b.capacity + in.ConsumeIntegralInRange<uint64_t>(1, 1 << 20);
      ffi_plugins_corvane_bindings_library_buffer_free(lying, &status);
      require(status.code == 2, "length beyond capacity refused");
      CallStatus freed = fresh();
      ffi_plugins_corvane_bindings_library_buffer_free(b, &freed);
      require(freed.code == 0, "free after refusal");
      break;
    }
  }
  settle(status);
}

}  // namespace

// A refused allocation is reported as a status; let the allocator say no
// instead of ending the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  require(ffi_plugins_corvane_bindings_bindings_contract_version() != 0, "contract version");
  fill_audio(in);
  // Each entry stands for one reference owned by the script, to be released exactly once: by step
  // 4 or by the loop at the end.
  std::vector<uint64_t> handles;
  // At most 32 steps, fewer if the input runs out. A step that cannot be carried out is skipped
  // but still counts.
  for (int step = 0; step < 32 && in.remaining_bytes() > 0; ++step) {
    // 0 creates an enhancer, 1 to 3 process audio, 4 clones and releases, 5 tries futures, 6
    // library buffers, and 7 a malformed argument.
    const int op = in.ConsumeIntegralInRange(0, 7);
    if (op == 0) {
      std::vector<uint8_t> settings = in.ConsumeBool()
                                          ? well_formed_settings(in)
                                          : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
      // Must come before buffer_of: a buffer made first would leak on this `continue`, as nobody
      // would take it over.
      if (!affordable(settings) || handles.size() >= 4) continue;
      CallStatus status = fresh();
      uint64_t handle = 0;
      const LibraryBuffer buffer = buffer_of(settings);
      if (in.ConsumeBool()) {
        BindingsSlot args[3];
        BindingsSlot results[5];
        args[0].u64 = buffer.capacity;
        args[1].u64 = buffer.len;
        args[2].ptr = buffer.data;
        bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new(args, results);
        // The slot form returns the handle in slot 0 and the status in slots 1 to 4.
        handle = results[0].u64;
        status.code = static_cast<int8_t>(results[1].i64);
        status.error_buf = {results[2].u64, results[3].u64, static_cast<uint8_t*>(results[4].ptr)};
      } else {
        handle = bindings_plugins_corvane_bindings_fn_constructor_enhancer_new(buffer, &status);
      }
      // Zero is the failure value of a handle, so a handle beside an error, or a success without
      // one, breaks the contract.
      require((status.code == 0) == (handle != 0), "a handle exactly on success");
      if (handle != 0) handles.push_back(handle);
      settle(status);
    } else if (op <= 3) {
      if (handles.empty()) continue;
      // Operations 1, 2 and 3 become methods 0, 1 and 2.
      process(in, handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)], op - 1);
    } else if (op == 4) {
      if (handles.empty()) continue;
      const size_t i = in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1);
      // Dropping an extra reference at once must leave the enhancer usable for later steps.
      release(clone(handles[i]));
      if (in.ConsumeBool()) {
        // This gives up the script's own reference, so the entry is erased too; otherwise a later
        // step or the final loop would use a released handle.
        release(handles[i]);
        handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (op == 5) {
      futures(in);
    } else if (op == 6) {
      library_buffers(in);
    } else {
      // A malformed argument buffer: refused as an internal failure, and the
      // handle given with it is consumed all the same.
      if (handles.empty()) continue;
      CallStatus status = fresh();
      bindings_plugins_corvane_bindings_fn_method_enhancer_process(
          clone(handles[in.ConsumeIntegralInRange<size_t>(0, handles.size() - 1)]),
          LibraryBuffer{0, in.ConsumeIntegralInRange<uint64_t>(1, 64), nullptr}, &status);
      require(status.code == 2, "malformed argument refused");
      settle(status);
    }
  }
  // References still held are returned, so that whatever the leak checker reports afterwards is
  // the library's.
  for (uint64_t handle : handles) release(handle);
  return 0;
}
