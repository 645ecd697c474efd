#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/library_buffer.h"

namespace corvane::bindings {

// The state a host handle points to: one object and the number of handle
// references to it. The handle value is this state's address.
template <class T>
class SharedObject {
 public:
  // Hands a new object to the host as a handle holding one reference.
  static uint64_t into_handle(std::unique_ptr<T> object) {
    auto* state = new SharedObject(std::move(object));
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state));
  }

  static SharedObject& from_handle(uint64_t handle) {
    if (handle == 0) throw InternalFailure("Foreign language passed a null handle");
    return *reinterpret_cast<SharedObject*>(static_cast<uintptr_t>(handle));
  }

  void add_reference() {
    // Relaxed is enough to add: the caller already holds a reference.
    const uint64_t before = references_.fetch_add(1, std::memory_order_relaxed);
    if (before >= kMaxReferences) {
      references_.fetch_sub(1, std::memory_order_relaxed);
      throw InternalFailure("handle reference count overflowed");
    }
  }

  // Drops one reference; the last one destroys the object.
  void drop_reference() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  T& object() { return *object_; }

 private:
  static constexpr uint64_t kMaxReferences = uint64_t{1} << 62;

  explicit SharedObject(std::unique_ptr<T> object) : object_(std::move(object)) {}
  ~SharedObject() = default;

  std::atomic<uint64_t> references_{1};
  std::unique_ptr<T> object_;
};

// The reference a method call consumes: dropped when the call ends, however
// it ends. A null handle is only refused when the object is used, so that the
// other arguments are still taken over and released.
template <class T>
class ConsumedHandle {
 public:
  explicit ConsumedHandle(uint64_t handle) : handle_(handle) {}
  ConsumedHandle(const ConsumedHandle&) = delete;
  ConsumedHandle& operator=(const ConsumedHandle&) = delete;
  ~ConsumedHandle() {
    if (handle_ != 0) SharedObject<T>::from_handle(handle_).drop_reference();
  }

  T& object() { return SharedObject<T>::from_handle(handle_).object(); }

 private:
  uint64_t handle_;
};

}  // namespace corvane::bindings
