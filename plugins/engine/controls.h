#pragma once

// The controls every host shows, described once: the LADSPA and LV2 port
// tables, the LV2 Turtle file and the GStreamer properties are all made from
// this list, so the hosts cannot drift apart in names, ranges or defaults.

#include <array>
#include <cstdint>

namespace corvane::plugins {

enum class ControlId : uint32_t {
  Model,
  Level,
  VoiceGain,
  Bypass,
  Gate,
  GateHold,
  GateSensitivity,
};

enum class ControlKind { Choice, Number, Toggle };

struct ControlInfo {
  ControlId id;
  const char* symbol;  // LV2 symbol and GStreamer property name (with '-' for '_')
  const char* name;    // what a host's user sees
  ControlKind kind;
  float minimum, maximum, fallback;
};

// Model choices, in the Model control's values.
enum class ModelChoice : int32_t { Automatic = 0, PloverL = 1, WrenS = 2, WrenL = 3 };
inline constexpr std::array<const char*, 4> kModelChoiceNames = {"automatic", "plover-l", "wren-s", "wren-l"};

// The level's minimum means "the model's own level" (0.6 for PloverL, 1 for
// the Wren models), which is also what corvane-enhance uses by default.
inline constexpr float kModelOwnLevel = -1.0f;

inline constexpr std::array<ControlInfo, 7> kControls = {{
    {ControlId::Model, "model", "Model (0 automatic, 1 PloverL, 2 WrenS, 3 WrenL)", ControlKind::Choice, 0, 3, 0},
    {ControlId::Level, "level", "Enhancement level (-1 the model's own)", ControlKind::Number, kModelOwnLevel, 1,
     kModelOwnLevel},
    {ControlId::VoiceGain, "voice_gain", "Voice gain", ControlKind::Number, 0.1f, 4, 1},
    {ControlId::Bypass, "bypass", "Bypass", ControlKind::Toggle, 0, 1, 0},
    {ControlId::Gate, "gate", "Speech gate", ControlKind::Toggle, 0, 1, 0},
    {ControlId::GateHold, "gate_hold", "Speech gate hold (ms)", ControlKind::Number, 0, 2000, 500},
    // The detector takes 1 to 15 (an energy threshold of 10^-sensitivity);
    // past 11 the threshold lies below any microphone's noise floor, and this
    // range puts the detector's own default, 6, in its middle, where a
    // LADSPA host can be told it is the default.
    {ControlId::GateSensitivity, "gate_sensitivity", "Speech gate sensitivity", ControlKind::Number, 1, 11, 6},
}};

inline constexpr const ControlInfo& control_info(ControlId id) { return kControls[static_cast<uint32_t>(id)]; }

constexpr bool controls_in_id_order() {
  for (uint32_t i = 0; i < kControls.size(); ++i) {
    if (static_cast<uint32_t>(kControls[i].id) != i) return false;
  }
  return true;
}
static_assert(controls_in_id_order(), "kControls is indexed by ControlId");

// The values of all controls, as a host last set them.
struct ControlValues {
  std::array<float, kControls.size()> values{};

  ControlValues() {
    for (const ControlInfo& c : kControls) values[static_cast<uint32_t>(c.id)] = c.fallback;
  }
  float& operator[](ControlId id) { return values[static_cast<uint32_t>(id)]; }
  float operator[](ControlId id) const { return values[static_cast<uint32_t>(id)]; }
};

}  // namespace corvane::plugins
