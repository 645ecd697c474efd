#pragma once

// The models that travel inside the library: one slot per EnhancerModel, each
// a complete model file embedded as a 64-byte aligned read-only array, loaded
// into a shared Model the first time an enhancer asks for it and kept until
// the library is unloaded or the process ends.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "enhancer/enhancer.h"
#include "enhancer/wrapper/sdk_wrapper.h"

namespace corvane::enhancer {

// A model file's bytes and the Model made from them, at most once. Concurrent
// first requests wait for the one load and share its result. A failed load is
// final: later requests fail at once, without a new attempt.
class ModelSlot {
 public:
  // `bytes` must outlive the slot and every processor made on its model.
  ModelSlot(std::string name, std::span<const uint8_t> bytes);
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // The slot's model, loading it first if need be. A failed load is an
  // internal failure, thrown as ModelLoadFailure.
  const wrapper::Model& model();

  std::span<const uint8_t> bytes() const { return bytes_; }
  // How many times a load was attempted: 0 or 1.
  int load_attempts() const { return load_attempts_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::span<const uint8_t> bytes_;
  std::once_flag once_;
  std::optional<wrapper::Model> model_;
  std::string failure_;  // what went wrong, once a load has failed
  std::atomic<int> load_attempts_{0};
};

class ModelLoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The embedded model file of a catalogue entry.
std::span<const uint8_t> embedded_model_file(EnhancerModel which);

// The catalogue's slot for `which`; it lives, loaded or not, until the
// library is unloaded or the process ends.
ModelSlot& catalogue_slot(EnhancerModel which);

}  // namespace corvane::enhancer
