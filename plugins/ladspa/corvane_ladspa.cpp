// The LADSPA plugin: labels "corvane_mono" and "corvane_stereo", the controls
// of kControls and a "latency" control output, which hosts such as Ardour
// and PipeWire's filter-chain read as the plugin's delay.

#include <ladspa.h>

#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "engine/plugin_instance.h"

namespace {

using namespace corvane::plugins;

// Unique identifiers of the two variants.
constexpr unsigned long kFirstUniqueId = 4471;

// LADSPA can name a default only as one of a few fixed points of the range;
// every control's default must be one of them.
constexpr LADSPA_PortRangeHintDescriptor default_hint(const ControlInfo& c) {
  // The formulas are the points LADSPA defines for linear ranges, compared exactly. For a range of
  // 0 to 100, a default of 25 gives LOW, 50 MIDDLE and 75 HIGH, while 30 matches none and gives
  // NONE. The ends are tested first, so a default of 0 in that range is reported as MINIMUM.
  const float low = c.minimum, high = c.maximum, value = c.fallback;
  if (c.kind == ControlKind::Toggle) return value == 0 ? LADSPA_HINT_DEFAULT_0 : LADSPA_HINT_DEFAULT_1;
  if (value == low) return LADSPA_HINT_DEFAULT_MINIMUM;
  if (value == high) return LADSPA_HINT_DEFAULT_MAXIMUM;
  if (value == 0.75f * low + 0.25f * high) return LADSPA_HINT_DEFAULT_LOW;
  if (value == 0.5f * (low + high)) return LADSPA_HINT_DEFAULT_MIDDLE;
  if (value == 0.25f * low + 0.75f * high) return LADSPA_HINT_DEFAULT_HIGH;
  if (value == 1) return LADSPA_HINT_DEFAULT_1;
  if (value == 0) return LADSPA_HINT_DEFAULT_0;
  return LADSPA_HINT_DEFAULT_NONE;
}

// Evaluated by the compiler for the assertion below, so a control added with a default such as 30
// in 0 to 100 stops the build instead of reaching hosts without a default.
constexpr bool every_default_expressible() {
  for (const ControlInfo& c : kControls) {
    if (default_hint(c) == LADSPA_HINT_DEFAULT_NONE) return false;
  }
  return true;
}
static_assert(every_default_expressible(), "a control's default cannot be told to a LADSPA host");

// A toggle returns early because LADSPA allows no bounds beside LADSPA_HINT_TOGGLED, only a
// default of 0 or 1. A choice is also marked as integer, so hosts offer whole steps.
LADSPA_PortRangeHint range_hint(const ControlInfo& c) {
  LADSPA_PortRangeHint hint{};
  hint.HintDescriptor = default_hint(c);
  if (c.kind == ControlKind::Toggle) {
    hint.HintDescriptor |= LADSPA_HINT_TOGGLED;
    return hint;
  }
  hint.HintDescriptor |= LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE;
  if (c.kind == ControlKind::Choice) hint.HintDescriptor |= LADSPA_HINT_INTEGER;
  hint.LowerBound = c.minimum;
  hint.UpperBound = c.maximum;
  return hint;
}

// The descriptor of one variant and the tables it points into.
struct Variant {
  // Takes 1 or 2 channels: the name tables in the constructor cover no other count.
  explicit Variant(uint16_t channels);
  // The descriptor points into the variant itself.
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

  PortLayout layout;
  std::string label, name;
  std::vector<std::string> port_names;
  // Points into the strings of port_names, which must not change once this is filled.
  std::vector<const char*> port_name_pointers;
  std::vector<LADSPA_PortDescriptor> port_descriptors;
  std::vector<LADSPA_PortRangeHint> port_hints;
  LADSPA_Descriptor descriptor{};
};

PluginInstance* instance(LADSPA_Handle handle) { return static_cast<PluginInstance*>(handle); }

// The caller is C code, so no exception may leave this function; a null handle tells the host that
// the start failed.
LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long sample_rate) {
  try {
    // The constructor stored the variant's own address here, which is how one function serves both
    // channel counts.
    const auto& variant = *static_cast<const Variant*>(descriptor->ImplementationData);
    return new PluginInstance(static_cast<uint32_t>(sample_rate), variant.layout.channels);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: cannot start at %lu Hz: %s\n", sample_rate, e.what());
    return nullptr;
  }
}

void connect_port(LADSPA_Handle handle, unsigned long port, LADSPA_Data* location) {
  instance(handle)->connect(static_cast<uint32_t>(port), location);
}
void activate(LADSPA_Handle handle) { instance(handle)->activate(); }
void run(LADSPA_Handle handle, unsigned long frames) { instance(handle)->run(frames); }
// Frees what instantiate() allocated; the host must not use the handle afterwards.
void cleanup(LADSPA_Handle handle) { delete instance(handle); }

// Each pass of the loop appends one entry to all three port tables, since LADSPA looks up
// descriptor, name and hint by the same port number.
Variant::Variant(uint16_t channels) : layout{channels} {
  const std::string suffix = variant_suffix(channels);
  label = "corvane_" + suffix;
  name = "Corvane speech enhancer (" + suffix + ")";
  const char* const mono_names[] = {"Input", "Output"};
  const char* const stereo_names[] = {"Input L", "Input R", "Output L", "Output R"};
  for (uint32_t p = 0; p < layout.count(); ++p) {
    switch (layout.role(p)) {
      case PortRole::AudioInput:
      case PortRole::AudioOutput:
        // Indexing by p relies on the layout placing the audio ports first, inputs before outputs:
        // stereo port 2 is "Output L".
        port_names.emplace_back(channels == 1 ? mono_names[p] : stereo_names[p]);
        port_descriptors.push_back(LADSPA_PORT_AUDIO |
                                   (layout.role(p) == PortRole::AudioInput ? LADSPA_PORT_INPUT : LADSPA_PORT_OUTPUT));
        port_hints.push_back({});
        break;
      case PortRole::Control:
        port_names.emplace_back(layout.control(p).name);
        port_descriptors.push_back(LADSPA_PORT_CONTROL | LADSPA_PORT_INPUT);
        port_hints.push_back(range_hint(layout.control(p)));
        break;
      case PortRole::Latency:
        port_names.emplace_back("latency");
        port_descriptors.push_back(LADSPA_PORT_CONTROL | LADSPA_PORT_OUTPUT);
        port_hints.push_back({});
        break;
    }
  }
  // Done only after the loop, because a growing vector moves its strings, and a short string keeps
  // its text inside the moved object. Pointers taken earlier could dangle.
  for (const std::string& n : port_names) port_name_pointers.push_back(n.c_str());

  // Gives 4471 for mono and 4472 for stereo. Hosts may save these numbers in sessions, so they
  // should stay fixed.
  descriptor.UniqueID = kFirstUniqueId + channels - 1;
  descriptor.Label = label.c_str();
  // A promise to the host that run() neither allocates nor blocks; changes to the processing must
  // keep it.
  descriptor.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
  descriptor.Name = name.c_str();
  descriptor.Maker = "Corvane";
  descriptor.Copyright = "None";
  descriptor.PortCount = layout.count();
  descriptor.PortDescriptors = port_descriptors.data();
  descriptor.PortNames = port_name_pointers.data();
  descriptor.PortRangeHints = port_hints.data();
  // The callbacks not assigned here, such as deactivate, stay null from the descriptor's
  // initializer, which LADSPA allows.
  descriptor.ImplementationData = this;
  descriptor.instantiate = instantiate;
  descriptor.connect_port = connect_port;
  descriptor.activate = activate;
  descriptor.run = run;
  descriptor.cleanup = cleanup;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
  // Both variants are constructed in place on the first call and never moved, so the addresses
  // they hold of themselves stay right. Being static, they outlive every instance.
  static const std::array<Variant, 2> variants = {Variant(1), Variant(2)};
  // Hosts count up from 0 until they get null: 0 is mono, 1 is stereo and 2 ends the list.
  return index < variants.size() ? &variants[index].descriptor : nullptr;
}
