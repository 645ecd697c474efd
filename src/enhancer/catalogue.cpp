#include "enhancer/catalogue.h"

#include <exception>
#include <utility>

#include "base/panic.h"

// The model files, placed in read-only data by embedded_models.S.
extern "C" {
extern const uint8_t cvn_model_plover_l[];
extern const uint64_t cvn_model_plover_l_size;
extern const uint8_t cvn_model_wren_s[];
extern const uint64_t cvn_model_wren_s_size;
extern const uint8_t cvn_model_wren_l[];
extern const uint64_t cvn_model_wren_l_size;
}

namespace corvane::enhancer {

ModelSlot::ModelSlot(std::string name, std::span<const uint8_t> bytes)
    : name_(std::move(name)), bytes_(bytes) {}

const wrapper::Model& ModelSlot::model() {
  bool loaded_here = false;
  // The load catches everything itself: an exception leaving call_once would
  // leave the flag unset, and the next request would try again.
  std::call_once(once_, [&] {
    loaded_here = true;
    load_attempts_.fetch_add(1, std::memory_order_relaxed);
    // A build may leave a slot out (the WebAssembly module embeds WrenS
    // only unless built with its large models): the slot's file is empty.
    if (bytes_.empty()) {
      failure_ = "this build does not embed it";
      return;
    }
    try {
      auto made = wrapper::Model::from_bytes(bytes_);
      if (made.ok()) {
        model_.emplace(std::move(made).take());
      } else {
        failure_ = made.error().short_form();
      }
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (...) {
      failure_ = "unknown failure";
    }
  });
  if (model_) return *model_;
  if (loaded_here) {
    throw ModelLoadFailure("Failed to load the embedded model " + name_ + ": " + failure_);
  }
  throw ModelLoadFailure("The once-only initialisation of the embedded model " + name_ +
                         " failed earlier (" + failure_ + ")");
}

std::span<const uint8_t> embedded_model_file(EnhancerModel which) {
  switch (which) {
    case EnhancerModel::PloverL:
      return {cvn_model_plover_l, cvn_model_plover_l_size};
    case EnhancerModel::WrenS:
      return {cvn_model_wren_s, cvn_model_wren_s_size};
    case EnhancerModel::WrenL:
      return {cvn_model_wren_l, cvn_model_wren_l_size};
  }
  panic("no embedded model for EnhancerModel %d", static_cast<int>(which));
}

ModelSlot& catalogue_slot(EnhancerModel which) {
  // Made on first use; released only when the library is unloaded or the
  // process ends, so that a host unloading the library gets the memory back.
  // Processors still alive then keep their own references to the loaded
  // models, whose bytes are part of the library image.
  static ModelSlot slots[] = {
      {"PloverL", embedded_model_file(EnhancerModel::PloverL)},
      {"WrenS", embedded_model_file(EnhancerModel::WrenS)},
      {"WrenL", embedded_model_file(EnhancerModel::WrenL)},
  };
  const int index = static_cast<int>(which) - 1;
  CVN_CHECK(index >= 0 && index < 3, "no catalogue slot for EnhancerModel %d",
            static_cast<int>(which));
  return slots[index];
}

}  // namespace corvane::enhancer
