#pragma once

// What the LADSPA and LV2 plugins share: one port layout and one instance
// that reads the control ports, runs the engine over the audio ports and
// writes the latency port. The two plugin folders only translate their host
// interface's calls into these.
//
// Port layout for C channels: audio inputs 0 .. C-1, audio outputs C .. 2C-1,
// then the controls in kControls order, then the latency output.

#include <array>
#include <cstdint>
#include <optional>

#include "controls.h"
#include "stream_engine.h"

namespace corvane::plugins {

enum class PortRole { AudioInput, AudioOutput, Control, Latency };

struct PortLayout {
  uint16_t channels;

  uint32_t count() const { return 2u * channels + static_cast<uint32_t>(kControls.size()) + 1u; }
  uint32_t first_control() const { return 2u * channels; }
  uint32_t latency() const { return count() - 1; }
  PortRole role(uint32_t port) const {
    if (port < channels) return PortRole::AudioInput;
    if (port < 2u * channels) return PortRole::AudioOutput;
    if (port < latency()) return PortRole::Control;
    return PortRole::Latency;
  }
  const ControlInfo& control(uint32_t port) const { return kControls[port - first_control()]; }
};

// The plugin variants: a mono and a stereo one.
inline constexpr uint16_t kMaxPluginChannels = 2;

// What a variant's names and identifiers end in.
inline const char* variant_suffix(uint16_t channels) { return channels == 1 ? "mono" : "stereo"; }

class PluginInstance {
 public:
  PluginInstance(uint32_t sample_rate, uint16_t channels);

  // Host pointers may be null until connected; a port never connected keeps
  // its control's default.
  void connect(uint32_t port, float* location);
  // A host's activate: the stream starts over.
  void activate() { engine_.reset(); }
  void run(uint64_t frames);

  const PortLayout& layout() const { return layout_; }
  const StreamEngine& engine() const { return engine_; }

 private:
  PortLayout layout_;
  StreamEngine engine_;
  std::array<const float*, kMaxPluginChannels> inputs_{};
  std::array<float*, kMaxPluginChannels> outputs_{};
  std::array<const float*, kControls.size()> controls_{};
  float* latency_ = nullptr;
  ControlValues values_;
};

}  // namespace corvane::plugins
