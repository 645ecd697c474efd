// The LV2 plugin: <urn:corvane:mono> and <urn:corvane:stereo>, with the ports
// corvane.ttl describes (written at build time from the same tables by
// write_ttl.cpp). The latency port is designated lv2:latency with
// lv2:reportsLatency, so hosts compensate the delay.

#include <lv2/core/lv2.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "engine/plugin_instance.h"
#include "lv2_ports.h"

namespace {

using namespace corvane::plugins;

PluginInstance* instance(LV2_Handle handle) { return static_cast<PluginInstance*>(handle); }

template <uint16_t Channels>
LV2_Handle instantiate(const LV2_Descriptor*, double sample_rate, const char*, const LV2_Feature* const*) {
  try {
    return new PluginInstance(static_cast<uint32_t>(sample_rate), Channels);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: cannot start at %.0f Hz: %s\n", sample_rate, e.what());
    return nullptr;
  }
}

void connect_port(LV2_Handle handle, uint32_t port, void* location) {
  instance(handle)->connect(port, static_cast<float*>(location));
}
void activate(LV2_Handle handle) { instance(handle)->activate(); }
void run(LV2_Handle handle, uint32_t frames) { instance(handle)->run(frames); }
void cleanup(LV2_Handle handle) { delete instance(handle); }
const void* extension_data(const char*) { return nullptr; }

template <uint16_t Channels>
const LV2_Descriptor* descriptor() {
  static const std::string uri = lv2_uri(Channels);
  static const LV2_Descriptor d = {uri.c_str(), instantiate<Channels>, connect_port, activate, run,
                                   nullptr,     cleanup,              extension_data};
  return &d;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  switch (index) {
    case 0:
      return descriptor<1>();
    case 1:
      return descriptor<2>();
    default:
      return nullptr;
  }
}
