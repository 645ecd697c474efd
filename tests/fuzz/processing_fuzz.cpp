// libFuzzer target for the processing API: the input is a script of
// initialisations, processing calls, parameter changes and resets on one
// processor. Configurations, parameters, layouts, channel counts and frame
// counts come from the input, and so does the audio: raw bit patterns (NaN,
// infinities, denormals), full-scale square waves, values near the float
// range, noise and silence.
//
// Checked on every call: the status is one the call may return; a successful
// call leaves only finite samples in the channels it processed and the
// caller's other channels untouched; a refused frame count zeroes the
// buffer; a call before initialisation leaves it untouched.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "model/model_writer.h"
#include "model/test_files.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"
#include "sdk/status.h"

namespace sdk = corvane::sdk;
namespace model = corvane::model;

namespace {

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG. libFuzzer treats
// the abort as a crash and keeps the input that caused it.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

// Loaded once: two models without a network (one with a speech gate and a
// default level) and the toy network of the shipped structure.
struct Models {
  std::vector<model::AlignedBytes> files;
  std::vector<model::BuiltDefinition> built;
  std::vector<sdk::Model*> handles;

  // Stores the written file in files first and loads the model from that stored buffer, so the
  // bytes live as long as this struct does.
  void add(const std::string& id, const model::ModelDefinition& d) {
    files.push_back(model::write_model_file(id, d).bytes);
    sdk::Model* m = nullptr;
    require(sdk::model_create_from_buffer(&m, files.back().data(), files.back().size()) == 0,
            "seed model loads");
    handles.push_back(m);
  }

  // The order of the add calls fixes the index a fuzz input selects: 0 is the gated 48 kHz model,
  // 1 the 16 kHz one, 2 the toy network.
  Models() {
    model::ModelDefinition gated = model::testing_files::passthrough_definition();
    gated.default_level = 0.5f;
    gated.secondary_mix = 0.5f;
    add("pass-48k", gated);
    model::ModelDefinition narrow = model::testing_files::passthrough_definition(16000, 161);
    narrow.lookahead_hops = 0;
    add("pass-16k", narrow);
    // The definition is edited in place through a reference into built, so built must not grow
    // while toy is in use. The new sizes, 16384 bytes of state and 131072 for each arena, have to
    // be set before add writes the file.
    built.push_back(model::testing_files::small_definition(9));
    model::ModelDefinition& toy = built.back().definition;
    toy.state_bytes = 1 << 14;
    toy.stack_arena_bytes = 1 << 17;
    toy.heap_arena_bytes = 1 << 17;
    add(built.back().model_id, toy);
  }
};

const Models& models() {
  // Built on the first call and not deleted, so the loading cost is paid once per process and the
  // handles stay valid for every later input.
  static const Models* m = new Models();
  return *m;
}

constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
// Bounds the memory of a call with a drawn frame count: 18 channels of 4096 frames are 73728
// floats.
constexpr uint64_t kMostFrames = 4096;
constexpr uint16_t kMostChannels = 18;  // two more than a planar call may pass

bool is_one_of(int32_t status, std::initializer_list<sdk::Status> allowed) {
  for (sdk::Status s : allowed) {
    if (status == sdk::code(s)) return true;
  }
  return false;
}

float hostile_value(FuzzedDataProvider& in) {
  constexpr float kValues[] = {std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               1e-40f,
                               1.0f,
                               -1.0f,
                               0.0f};
  return kValues[in.ConsumeIntegralInRange<size_t>(0, std::size(kValues) - 1)];
}

// Draws one signal kind, level and period for the whole buffer, then fills it in memory order
// whatever the layout is. The caller keeps phase between calls, so a wave goes on where the
// previous buffer stopped.
void fill_audio(FuzzedDataProvider& in, std::vector<float>& samples, uint64_t& phase) {
  const int kind = in.ConsumeIntegralInRange(0, 5);
  const float level = in.ConsumeFloatingPointInRange(-2.0f, 2.0f);
  const uint32_t period = in.ConsumeIntegralInRange<uint32_t>(2, 400);
  for (float& x : samples) {
    ++phase;
    switch (kind) {
      case 0: {  // raw bit patterns, as far as the input goes
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        // Copies the bits instead of converting the number: 0x7fc00000 has to arrive as a NaN, not
        // as 2143289344.0. Once the input is used up the provider returns 0, which gives silence.
        std::memcpy(&x, &bits, sizeof x);
        break;
      }
      case 1:  // full-scale square wave
        // period is half a cycle here. With period 2, phases 2 and 3 give 1.0 and phases 4 and 5
        // give -1.0.
        x = (phase / period) % 2 ? 1.0f : -1.0f;
        break;
      case 2:
        // The modulo keeps the phase small enough for a float to hold it exactly. The wave may
        // jump where the phase wraps at 100000.
        x = level * std::sin(static_cast<float>(phase % 100000) * 6.2831855f / period);
        break;
      case 3:
        x = 0.0f;
        break;
      case 4:
        // Takes the low 16 bits of the product and maps 0..65535 to -1.0 up to just below 1.0.
        // Phase 1 leaves 31153, which becomes about -0.049. The sequence repeats after 65536
        // samples.
        x = static_cast<float>((phase * 2654435761u) % 65536) / 32768.0f - 1.0f;
        break;
      default:
        x = in.ConsumeBool() ? hostile_value(in) : level;
        break;
    }
  }
}

// What the harness expects of the processor, taken from the latest initialisation attempt.
// process_call reads frames and channels only when initialized is true.
struct Config {
  bool initialized = false;
  uint16_t channels = 0;
  uint64_t frames = 0;
  bool variable = false;
};

// Makes one processing call in a drawn layout and compares the buffer with a copy taken before it.
// The checks go from the status, through refused calls, to the samples of a successful one.
void process_call(FuzzedDataProvider& in, sdk::Processor* p, const Config& config, uint64_t& phase) {
  const int layout = in.ConsumeIntegralInRange(0, 2);
  const uint16_t passed = in.ConsumeIntegralInRange<uint16_t>(0, kMostChannels);
  uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, kMostFrames);
  if (config.initialized && in.ConsumeBool()) n = config.frames;  // mostly the size that fits
  // At least one element, so that data() is not null for zero channels or zero frames. A
  // NullPointer status would otherwise break the check that ties it to null_channel.
  std::vector<float> samples(std::max<uint64_t>(uint64_t{passed} * n, 1));
  fill_audio(in, samples, phase);
  const std::vector<float> before = samples;
  std::vector<float*> pointers(std::max<uint16_t>(passed, 1));
  // Channel c starts at c * n, the same arrangement the sequential layout uses, so one index
  // formula serves both layouts in the checks below.
  for (uint16_t c = 0; c < passed; ++c) pointers[c] = samples.data() + uint64_t{c} * n;
  // Replaces the last pointer in about one of sixteen planar calls. It also happens when the input
  // has run out, because the provider then returns the lower bound, 0.
  const bool null_channel = layout == 1 && passed > 0 && in.ConsumeIntegralInRange(0, 15) == 0;
  if (null_channel) pointers[passed - 1] = nullptr;

  int32_t status = 0;
  switch (layout) {
    case 0:
      status = sdk::processor_process_interleaved(p, samples.data(), passed, n);
      break;
    case 1:
      status = sdk::processor_process_planar(p, pointers.data(), passed, n);
      break;
    default:
      status = sdk::processor_process_sequential(p, samples.data(), passed, n);
      break;
  }
  using sdk::Status;
  require(is_one_of(status, {Status::Ok, Status::NullPointer, Status::ModelNotInitialized,
                             Status::AudioConfigUnsupported, Status::AudioConfigMismatch}),
          "processing status");
  if (status == sdk::code(Status::NullPointer)) require(null_channel, "null pointer reported");
  // The null pointer has to be reported ahead of a missing initialisation or a wrong frame count.
  // Above MAX_CHANNELS another refusal may come first.
  if (null_channel && passed <= sdk::MAX_CHANNELS) {
    require(status == sdk::code(Status::NullPointer), "null channel refused");
  }
  if (!config.initialized) {
    require(status != sdk::code(Status::Ok), "uninitialised processor refuses");
  }
  if (status != sdk::code(Status::Ok)) {
    if (status == sdk::code(Status::AudioConfigMismatch)) {
      for (uint64_t i = 0; i < uint64_t{passed} * n; ++i) {
        require(samples[i] == 0.0f, "a refused frame count zeroes the buffer");
      }
    } else {
      // Compares bytes because the audio may hold NaN, which is unequal to itself under ==.
      require(std::memcmp(samples.data(), before.data(), samples.size() * sizeof(float)) == 0,
              "refused call leaves the buffer alone");
    }
    return;
  }
  require(config.initialized, "only an initialised processor processes");
  // A call may pass more or fewer channels than were configured. With 2 configured and 5 passed,
  // channels 0 and 1 must be finite and 2 to 4 must keep their bytes.
  const uint16_t processed = std::min(passed, config.channels);
  for (uint16_t c = 0; c < passed; ++c) {
    for (uint64_t i = 0; i < n; ++i) {
      // With 2 channels of 480 frames, frame 3 of channel 1 is at 7 when interleaved and at 483
      // otherwise.
      const uint64_t at = layout == 0 ? i * passed + c : uint64_t{c} * n + i;
      if (c < processed) {
        require(std::isfinite(samples[at]), "finite output");
      } else {
        require(std::memcmp(&samples[at], &before[at], sizeof(float)) == 0,
                "unconfigured channels untouched");
      }
    }
  }
}

}  // namespace

// Each input gets its own processor and contexts, while the models are shared by all inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Models& m = models();
  sdk::Processor* p = nullptr;
  const size_t which = in.ConsumeIntegralInRange<size_t>(0, m.handles.size() - 1);
  require(sdk::processor_create(&p, m.handles[which]) == 0, "processor of a good model");
  sdk::ProcessorContext* context = nullptr;
  require(sdk::processor_context_create(&context, p) == 0, "context");
  sdk::VadContext* vad = nullptr;
  Config config;
  uint64_t phase = 0;

  // Stops with the input, since an empty provider would keep choosing case 0. The limit of 48
  // steps bounds the time one input takes.
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: {
        const uint32_t rate = in.ConsumeBool()
                                  ? kRates[in.ConsumeIntegralInRange<size_t>(0, std::size(kRates) - 1)]
                                  : in.ConsumeIntegralInRange<uint32_t>(7000, 200000);
        const uint16_t channels = in.ConsumeIntegralInRange<uint16_t>(0, kMostChannels);
        uint64_t frames = in.ConsumeIntegralInRange<uint64_t>(0, kMostFrames);
        // About one initialisation in 32 asks for 16777217 frames or the largest uint64_t. Two
        // channels of the latter no longer fit in 64 bits.
        if (in.ConsumeIntegralInRange(0, 31) == 0) {
          frames = in.ConsumeBool() ? (uint64_t{1} << 24) + 1 : std::numeric_limits<uint64_t>::max();
        }
        const bool variable = in.ConsumeBool();
        const int32_t status = sdk::processor_initialize(p, rate, channels, frames, variable);
        require(status == 0 || status == sdk::code(sdk::Status::AudioConfigUnsupported),
                "initialisation status");
        // Replaced after a refusal too: a failed initialisation must leave the processor refusing
        // to process, even if an earlier one succeeded.
        config = {status == 0, channels, frames, variable};
        break;
      }
      case 1:
      case 2:
        process_call(in, p, config, phase);
        break;
      case 3: {
        const uint32_t parameter = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        const float value = in.ConsumeBool() ? hostile_value(in) : in.ConsumeFloatingPointInRange(-1.0f, 5.0f);
        const int32_t status = sdk::processor_context_set_parameter(
            context, static_cast<sdk::ProcessorParameter>(parameter), value);
        require(status == 0 || status == sdk::code(sdk::Status::ParameterOutOfRange) ||
                    status == sdk::code(sdk::Status::ParameterFixed),
                "parameter status");
        float read = -1.0f;
        if (parameter < 3) require(sdk::processor_context_get_parameter(
                                       context, static_cast<sdk::ProcessorParameter>(parameter), &read) == 0,
                                   "parameter read");
        // NaN compares unequal to itself, so this also demands that parameters 1 and 2 refuse it.
        // For 3 nothing is read and read stays -1, so accepting any other value fails here.
        if (status == 0 && parameter != 0) require(read == value, "parameter kept");
        break;
      }
      case 4: {
        // Created on first use and kept to the end, so some scripts run without a VAD context.
        if (!vad) require(sdk::vad_context_create(&vad, p) == 0, "vad context");
        const uint32_t parameter = in.ConsumeIntegralInRange<uint32_t>(0, 3);
        const float value = in.ConsumeBool() ? hostile_value(in) : in.ConsumeFloatingPointInRange(-1.0f, 16.0f);
        const int32_t status =
            sdk::vad_context_set_parameter(vad, static_cast<sdk::VadParameter>(parameter), value);
        require(status == 0 || status == sdk::code(sdk::Status::ParameterOutOfRange), "vad status");
        bool speech = false;
        // The decision has to be readable at any point, even before initialisation or the first
        // audio.
        require(sdk::vad_context_is_speech_detected(vad, &speech) == 0, "vad decision");
        break;
      }
      case 5:
        require(sdk::processor_context_reset(context) == 0, "reset");
        break;
      default: {
        uint64_t delay = 0;
        require(sdk::processor_context_get_output_delay(context, &delay) == 0, "delay");
        break;
      }
    }
  }
  // Contexts go before the processor they were created from. vad is still null if no step asked
  // for it.
  sdk::vad_context_destroy(vad);
  sdk::processor_context_destroy(context);
  sdk::processor_destroy(p);
  return 0;
}
