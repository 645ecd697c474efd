/*
 * Reduces the three caller layouts to a start pointer and a stride, so that code such as the
 * zeroing loop can walk a channel without knowing the layout. Channel indexes are not checked
 * against the buffer's count here.
 */
#include "dsp/block_tools.h"

namespace corvane::dsp {

ChannelRun caller_channel(const CallerBuffer& buffer, uint16_t c, uint64_t num_frames) {
  switch (buffer.layout) {
    case SampleLayout::kInterleaved:
      if (buffer.samples == nullptr) return {};
      // In stereo, channel 1 is samples 1, 3, 5 and so on.
      return {buffer.samples + c, buffer.num_channels};
    case SampleLayout::kPlanar:
      if (buffer.channels == nullptr) return {};
      return {buffer.channels[c], 1};
    case SampleLayout::kSequential:
      if (buffer.samples == nullptr) return {};
      return {buffer.samples + static_cast<uint64_t>(c) * num_frames, 1};
  }
  return {};
}

bool caller_buffer_usable(const CallerBuffer& buffer) {
  // With no channels, null pointers are acceptable.
  if (buffer.num_channels == 0) return true;
  if (buffer.layout != SampleLayout::kPlanar) return buffer.samples != nullptr;
  if (buffer.channels == nullptr) return false;
  for (uint16_t c = 0; c < buffer.num_channels; ++c) {
    if (buffer.channels[c] == nullptr) return false;
  }
  return true;
}

void zero_caller_buffer(const CallerBuffer& buffer, uint64_t num_frames) {
  for (uint16_t c = 0; c < buffer.num_channels; ++c) {
    const ChannelRun run = caller_channel(buffer, c, num_frames);
    // A planar array may hold null entries; the other channels are still zeroed.
    if (run.first == nullptr) continue;
    for (uint64_t i = 0; i < num_frames; ++i) run.first[i * run.stride] = 0.0f;
  }
}

}  // namespace corvane::dsp
