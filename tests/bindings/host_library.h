/*
 * Opens a shared library at run time and gives tests typed pointers to its exports, plus the means
 * to build arguments and read back errors. HostLibrary must outlive the Api made from it, because
 * the pointers lead into the loaded image. A test encodes arguments with Bytes, copies them into a
 * library-allocated buffer, calls an export with a fresh CallStatus and, on failure, takes the
 * error bytes out. Code 1 carries an encoded record for decode_error, while code 2 carries plain
 * text.
 */
#pragma once

// Loads a built interface library the way a host does: dlopen, then every
// export looked up by name and called through a function pointer.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane.h"

namespace corvane::testing {

// Owns the dlopen handle. Copying is deleted because two owners would each call dlclose on it.
class HostLibrary {
 public:
  // RTLD_NOW resolves undefined symbols during the load, so an unresolved function fails here and
  // not at its first call. When this throws, the destructor does not run, so dlclose is not given
  // the null handle.
  explicit HostLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  }
  ~HostLibrary() { dlclose(handle_); }
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;

  // Throws with the name, so a missing export is reported at lookup and not as a call through
  // null.
  void* symbol(const std::string& name) const {
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr) throw std::runtime_error("missing export " + name);
    return address;
  }
  // F is a function type such as int64_t(), not a pointer type. Nothing checks it against the real
  // export, so a wrong F compiles and misbehaves at the call.
  template <class F>
  F* fn(const std::string& name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  void* handle_;
};

// The exports a host binds, looked up once.
struct Api {
  // decltype takes just the signatures from corvane.h and evaluates nothing, so this code needs no
  // link-time reference to the exports. The first name that cannot be found ends construction with
  // an exception.
  explicit Api(const HostLibrary& lib)
      : enhancer_new(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_constructor_enhancer_new)>(
            "bindings_plugins_corvane_bindings_fn_constructor_enhancer_new")),
        process(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_method_enhancer_process)>(
            "bindings_plugins_corvane_bindings_fn_method_enhancer_process")),
        process_with_vad(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad)>(
            "bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad")),
        process_planar(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar)>(
            "bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar")),
        clone(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_clone_enhancer)>(
            "bindings_plugins_corvane_bindings_fn_clone_enhancer")),
        free(lib.fn<decltype(bindings_plugins_corvane_bindings_fn_free_enhancer)>(
            "bindings_plugins_corvane_bindings_fn_free_enhancer")),
        slot_new(lib.fn<decltype(bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new)>(
            "bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new")),
        slot_process(lib.fn<decltype(bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process)>(
            "bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process")),
        slot_process_with_vad(
            lib.fn<decltype(bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad)>(
                "bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad")),
        slot_process_planar(
            lib.fn<decltype(bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar)>(
                "bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar")),
        buffer_alloc(lib.fn<decltype(ffi_plugins_corvane_bindings_library_buffer_alloc)>(
            "ffi_plugins_corvane_bindings_library_buffer_alloc")),
        buffer_from_bytes(lib.fn<decltype(ffi_plugins_corvane_bindings_library_buffer_from_bytes)>(
            "ffi_plugins_corvane_bindings_library_buffer_from_bytes")),
        buffer_free(lib.fn<decltype(ffi_plugins_corvane_bindings_library_buffer_free)>(
            "ffi_plugins_corvane_bindings_library_buffer_free")),
        buffer_reserve(lib.fn<decltype(ffi_plugins_corvane_bindings_library_buffer_reserve)>(
            "ffi_plugins_corvane_bindings_library_buffer_reserve")) {}

  decltype(&bindings_plugins_corvane_bindings_fn_constructor_enhancer_new) enhancer_new;
  decltype(&bindings_plugins_corvane_bindings_fn_method_enhancer_process) process;
  decltype(&bindings_plugins_corvane_bindings_fn_method_enhancer_process_with_vad) process_with_vad;
  decltype(&bindings_plugins_corvane_bindings_fn_method_enhancer_process_planar) process_planar;
  decltype(&bindings_plugins_corvane_bindings_fn_clone_enhancer) clone;
  decltype(&bindings_plugins_corvane_bindings_fn_free_enhancer) free;
  decltype(&bindings_ffibuffer_plugins_corvane_bindings_fn_constructor_enhancer_new) slot_new;
  decltype(&bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process) slot_process;
  decltype(&bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_with_vad) slot_process_with_vad;
  decltype(&bindings_ffibuffer_plugins_corvane_bindings_fn_method_enhancer_process_planar) slot_process_planar;
  decltype(&ffi_plugins_corvane_bindings_library_buffer_alloc) buffer_alloc;
  decltype(&ffi_plugins_corvane_bindings_library_buffer_from_bytes) buffer_from_bytes;
  decltype(&ffi_plugins_corvane_bindings_library_buffer_free) buffer_free;
  decltype(&ffi_plugins_corvane_bindings_library_buffer_reserve) buffer_reserve;

  // A library buffer holding a copy of `bytes`, as a host builds its arguments.
  LibraryBuffer buffer(const std::vector<uint8_t>& bytes) const {
    // The length is cast to a signed 32-bit value, so the input must stay below 2 GiB.
    CallStatus status = fresh();
    const LibraryBuffer out =
        buffer_from_bytes(ForeignBytes{static_cast<int32_t>(bytes.size()), bytes.data()}, &status);
    EXPECT_EQ(status.code, 0);
    return out;
  }

  // The bytes of a status's error buffer, which is then released as a host must.
  std::vector<uint8_t> take_error(CallStatus& status) const {
    // The copy has to come first, since the error bytes belong to the library and are gone after
    // buffer_free.
    std::vector<uint8_t> bytes(status.error_buf.data, status.error_buf.data + status.error_buf.len);
    CallStatus release_status = fresh();
    buffer_free(status.error_buf, &release_status);
    EXPECT_EQ(release_status.code, 0);
    // Drops the released pointer so that it cannot be freed again through this status. The code
    // keeps its value, so reuse for another call needs fresh().
    status.error_buf = LibraryBuffer{};
    return bytes;
  }
  // The message of an internal failure (code 2).
  std::string take_message(CallStatus& status) const {
    // This text has no length prefix or variant in front, so it must not go through decode_error.
    const std::vector<uint8_t> bytes = take_error(status);
    return std::string(bytes.begin(), bytes.end());
  }

  static CallStatus fresh() { return CallStatus{0, LibraryBuffer{}}; }
};

// Big-endian encoding, written independently of the library's own encoder.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t x) { v.push_back(x); return *this; }
  // Appends the low width bytes of x, highest first: be(0x0102, 2) shifts by 8, then 0, and
  // appends 01 02.
  Bytes& be(uint64_t x, int width) {
    for (int s = (width - 1) * 8; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
    return *this;
  }
  Bytes& u16(uint16_t x) { return be(x, 2); }
  Bytes& u32(uint32_t x) { return be(x, 4); }
  Bytes& i32(int32_t x) { return be(uint32_t(x), 4); }
  Bytes& u64(uint64_t x) { return be(x, 8); }
  // Sends the exact bit pattern with no rounding: 1.0f becomes 3F 80 00 00.
  Bytes& f32(float x) { return be(std::bit_cast<uint32_t>(x), 4); }
  // A presence byte, then the value only if there is one, so an absent float takes one byte and a
  // present one five.
  Bytes& opt_f32(std::optional<float> x) { return x ? u8(1).f32(*x) : u8(0); }
  Bytes& raw(std::initializer_list<uint8_t> bytes) { v.insert(v.end(), bytes); return *this; }
  // Cuts a valid record short to provoke decoding errors; an n above the current size would append
  // zeros instead.
  Bytes& truncate(size_t n) { v.resize(n); return *this; }
};

// With no optional set the record is 4 + 2 + 4 + 4 + 3 = 17 bytes, and each one present adds 4.
inline Bytes settings_bytes(uint32_t rate, uint16_t channels, uint32_t samples, int32_t model,
                            std::optional<float> hold = {}, std::optional<float> sensitivity = {},
                            std::optional<float> minimum = {}) {
  Bytes b;
  // The fields carry no tags or padding, so their order is the format.
  b.u32(rate).u16(channels).u32(samples).i32(model).opt_f32(hold).opt_f32(sensitivity).opt_f32(minimum);
  return b;
}

// Encodes 16 bytes: an address and a count of samples, not bytes. The samples are not copied, so
// they must stay alive until the call returns.
inline Bytes frame_bytes(const void* ptr, uint64_t len) {
  return Bytes().u64(reinterpret_cast<uintptr_t>(ptr)).u64(len);
}

// An encoded EnhancerError: i32 variant, then the message as a string.
struct DecodedError {
  int32_t variant;
  std::string message;
};
inline DecodedError decode_error(const std::vector<uint8_t>& bytes) {
  // at() turns a record shorter than the 8 header bytes into an exception instead of a read past
  // the end.
  auto be32 = [&](size_t at) {
    return uint32_t(bytes.at(at)) << 24 | uint32_t(bytes.at(at + 1)) << 16 | uint32_t(bytes.at(at + 2)) << 8 |
           bytes.at(at + 3);
  };
  DecodedError out{static_cast<int32_t>(be32(0)), {}};
  const uint32_t len = be32(4);
  EXPECT_EQ(bytes.size(), 8u + len);
  // The size check above does not stop the test, so the copy is limited to the bytes present. The
  // subtraction cannot wrap, since reading the length already proved that there are 8 bytes.
  out.message.assign(bytes.begin() + 8, bytes.begin() + 8 + std::min<size_t>(len, bytes.size() - 8));
  return out;
}

}  // namespace corvane::testing
