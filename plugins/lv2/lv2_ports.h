#pragma once

// Names the LV2 plugin and its Turtle description agree on.

#include <cstdint>
#include <string>

#include "engine/plugin_instance.h"

namespace corvane::plugins {

inline std::string lv2_uri(uint16_t channels) { return std::string("urn:corvane:") + variant_suffix(channels); }

// The audio ports' symbols: "in" and "out" for mono, "in_l" ... "out_r" for stereo.
inline std::string audio_port_symbol(const PortLayout& layout, uint32_t port) {
  const bool input = layout.role(port) == PortRole::AudioInput;
  const uint32_t channel = input ? port : port - layout.channels;
  std::string symbol = input ? "in" : "out";
  if (layout.channels == 2) symbol += channel == 0 ? "_l" : "_r";
  return symbol;
}

}  // namespace corvane::plugins
