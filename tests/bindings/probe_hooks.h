#pragma once

// What the test build of the interface library reports about the enhancer
// calls that reached it (see probe_enhancer.cpp).

#include <stdint.h>

extern "C" {

struct ProbeSettings {
  uint32_t sample_rate;
  uint16_t num_channels;
  uint32_t samples_per_channel;
  int32_t model;
  uint8_t present[3];  // speech_hold_duration, sensitivity, minimum_speech_duration
  float values[3];
};

struct ProbeAudioBuffer {
  uint64_t ptr;
  uint64_t len;
};

}  // extern "C"
