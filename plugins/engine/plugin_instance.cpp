#include "plugin_instance.h"

#include <cstring>

namespace corvane::plugins {

PluginInstance::PluginInstance(uint32_t sample_rate, uint16_t channels)
    : layout_{channels}, engine_(sample_rate, channels) {}

void PluginInstance::connect(uint32_t port, float* location) {
  if (port >= layout_.count()) return;
  switch (layout_.role(port)) {
    case PortRole::AudioInput:
      inputs_[port] = location;
      break;
    case PortRole::AudioOutput:
      outputs_[port - layout_.channels] = location;
      break;
    case PortRole::Control:
      controls_[port - layout_.first_control()] = location;
      break;
    case PortRole::Latency:
      latency_ = location;
      break;
  }
}

void PluginInstance::run(uint64_t frames) {
  for (size_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i]) values_.values[i] = *controls_[i];
  }
  engine_.apply(values_);
  // The engine works in place on the outputs; hosts that process in place
  // pass the same buffer for both, and then there is nothing to copy.
  for (uint16_t c = 0; c < layout_.channels; ++c) {
    if (!outputs_[c]) return;
    if (!inputs_[c]) {
      std::memset(outputs_[c], 0, frames * sizeof(float));
    } else if (inputs_[c] != outputs_[c]) {
      std::memmove(outputs_[c], inputs_[c], frames * sizeof(float));
    }
  }
  engine_.process_planar(outputs_.data(), frames);
  if (latency_) *latency_ = static_cast<float>(engine_.latency());
}

}  // namespace corvane::plugins
