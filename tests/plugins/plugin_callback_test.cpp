// The plugins' processing callbacks, loaded the way their hosts load them
// (dlopen and the entry point; the GStreamer element from its plugin file
// through GStreamer's registry), driven here so that what happens inside one
// callback can be seen: no allocation, whatever the block size, bypass, gate
// or model does between blocks; a NaN block, a change of block size and
// bypass toggled keep the stream going; the latency reported is the
// library's delay for the stream.
//
// The hosts' own programs run the same plugins in plugin_host_tests.

#include <dlfcn.h>
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enhancer/catalogue.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"
#include "support/allocation_counter.h"

namespace {

using corvane::testing::AllocationScope;
namespace sdk = corvane::sdk;

constexpr int kControls = 7;
enum Control { kModel, kLevel, kVoiceGain, kBypass, kGate, kGateHold, kGateSensitivity };
constexpr float kDefaults[kControls] = {0, -1, 1, 0, 0, 500, 6};

// The library's own delay for a stream fed in calls of up to one hop, which
// is how the plugins feed it.
uint64_t library_delay(uint32_t rate, uint16_t channels) {
  const auto bytes = corvane::enhancer::embedded_model_file(rate < 32000 ? corvane::enhancer::EnhancerModel::PloverL
                                                                         : corvane::enhancer::EnhancerModel::WrenL);
  sdk::Model* model = nullptr;
  sdk::Processor* processor = nullptr;
  sdk::ProcessorContext* context = nullptr;
  uint64_t hop = 0, delay = 0;
  EXPECT_EQ(sdk::model_create_from_buffer(&model, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(sdk::model_get_optimal_num_frames(model, rate, &hop), 0);
  EXPECT_EQ(sdk::processor_create(&processor, model), 0);
  EXPECT_EQ(sdk::processor_initialize(processor, rate, channels, hop, true), 0);
  EXPECT_EQ(sdk::processor_context_create(&context, processor), 0);
  sdk::processor_context_get_output_delay(context, &delay);
  sdk::processor_context_destroy(context);
  sdk::processor_destroy(processor);
  sdk::model_destroy(model);
  return delay;
}

// What the tests need from a host: interleaved frames in and out, the
// controls, and the latency the plugin reports.
class Host {
 public:
  virtual ~Host() = default;
  virtual void set(Control control, float value) = 0;
  // Processes `frames` interleaved frames in place.
  virtual void process(float* samples, uint32_t frames) = 0;
  virtual uint64_t latency() = 0;
  uint16_t channels = 1;
  uint32_t rate = 0;
};

// LADSPA and LV2 share the port layout: inputs, outputs, controls, latency.
class PortHost : public Host {
 public:
  static constexpr uint32_t kMaxBlock = 8192;

  void prepare(uint16_t num_channels, const std::function<void(uint32_t, float*)>& connect) {
    channels = num_channels;
    audio_.assign(2 * num_channels, std::vector<float>(kMaxBlock));
    for (uint32_t p = 0; p < 2u * num_channels; ++p) connect(p, audio_[p].data());
    std::copy(kDefaults, kDefaults + kControls, controls_);
    for (int c = 0; c < kControls; ++c) connect(2 * num_channels + c, &controls_[c]);
    connect(2 * num_channels + kControls, &latency_);
  }
  void set(Control control, float value) override { controls_[control] = value; }
  void process(float* samples, uint32_t frames) override {
    ASSERT_LE(frames, kMaxBlock);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint16_t c = 0; c < channels; ++c) audio_[c][i] = samples[i * channels + c];
    }
    run(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint16_t c = 0; c < channels; ++c) samples[i * channels + c] = audio_[channels + c][i];
    }
  }
  uint64_t latency() override {
    run(0);
    return static_cast<uint64_t>(latency_);
  }
  float* port_audio(uint32_t p) { return audio_[p].data(); }

 protected:
  virtual void run(uint32_t frames) = 0;

 private:
  std::vector<std::vector<float>> audio_;
  float controls_[kControls];
  float latency_ = -1;
};

class Library {
 public:
  explicit Library(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  template <class F>
  F symbol(const char* name) const {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  bool loaded() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

class LadspaHost : public PortHost {
 public:
  LadspaHost(uint32_t sample_rate, uint16_t num_channels) : library_(CORVANE_LADSPA_PLUGIN) {
    rate = sample_rate;
    auto entry = library_.symbol<LADSPA_Descriptor_Function>("ladspa_descriptor");
    d_ = entry ? entry(num_channels - 1) : nullptr;
    if (!d_) return;
    handle_ = d_->instantiate(d_, sample_rate);
    prepare(num_channels, [&](uint32_t p, float* where) { d_->connect_port(handle_, p, where); });
    d_->activate(handle_);
  }
  ~LadspaHost() override {
    if (handle_) d_->cleanup(handle_);
  }
  bool ready() const { return handle_ != nullptr; }
  // An in-place host: outputs and inputs share their buffers.
  void connect_in_place() {
    for (uint16_t c = 0; c < channels; ++c) d_->connect_port(handle_, channels + c, port_audio(c));
    in_place_ = true;
  }
  void process(float* samples, uint32_t frames) override {
    if (!in_place_) return PortHost::process(samples, frames);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint16_t c = 0; c < channels; ++c) port_audio(c)[i] = samples[i * channels + c];
    }
    run(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint16_t c = 0; c < channels; ++c) samples[i * channels + c] = port_audio(c)[i];
    }
  }

 protected:
  void run(uint32_t frames) override { d_->run(handle_, frames); }

 private:
  Library library_;
  const LADSPA_Descriptor* d_ = nullptr;
  LADSPA_Handle handle_ = nullptr;
  bool in_place_ = false;
};

class Lv2Host : public PortHost {
 public:
  Lv2Host(uint32_t sample_rate, uint16_t num_channels) : library_(CORVANE_LV2_PLUGIN) {
    rate = sample_rate;
    auto entry = library_.symbol<LV2_Descriptor_Function>("lv2_descriptor");
    d_ = entry ? entry(num_channels - 1) : nullptr;
    if (!d_) return;
    const LV2_Feature* const features[] = {nullptr};
    handle_ = d_->instantiate(d_, sample_rate, CORVANE_LV2_BUNDLE "/", features);
    prepare(num_channels, [&](uint32_t p, float* where) { d_->connect_port(handle_, p, where); });
    d_->activate(handle_);
  }
  ~Lv2Host() override {
    if (handle_) d_->cleanup(handle_);
  }
  bool ready() const { return handle_ != nullptr; }

 protected:
  void run(uint32_t frames) override { d_->run(handle_, frames); }

 private:
  Library library_;
  const LV2_Descriptor* d_ = nullptr;
  LV2_Handle handle_ = nullptr;
};

// The element on its own, its sink pad fed the events a pipeline would send,
// and its in-place transform called with each buffer: the callback
// GStreamer's streaming thread calls.
class GstHost : public Host {
 public:
  GstHost(uint32_t sample_rate, uint16_t num_channels) {
    rate = sample_rate;
    channels = num_channels;
    static GstPlugin* plugin = [] {
      // Only the element under test: no system plugins scanned, no registry
      // written into the user's cache.
      g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
      g_setenv("GST_REGISTRY_1_0", CORVANE_GST_TEST_REGISTRY, TRUE);
      gst_init(nullptr, nullptr);
      GError* error = nullptr;
      GstPlugin* p = gst_plugin_load_file(CORVANE_GST_PLUGIN, &error);
      if (error) ADD_FAILURE() << error->message;
      return p;
    }();
    if (!plugin) return;
    element_ = gst_element_factory_make("corvane", nullptr);
    if (!element_) return;
    gst_object_ref_sink(element_);
    // An upstream of our own: it sends the events a pipeline would send and
    // answers latency queries as a source that adds none.
    upstream_ = gst_pad_new("src", GST_PAD_SRC);
    gst_pad_set_query_function(upstream_, [](GstPad*, GstObject*, GstQuery* query) -> gboolean {
      if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY) return FALSE;
      gst_query_set_latency(query, FALSE, 0, GST_CLOCK_TIME_NONE);
      return TRUE;
    });
    GstPad* sink = gst_element_get_static_pad(element_, "sink");
    gst_pad_set_active(upstream_, TRUE);
    gst_pad_link(upstream_, sink);
    gst_object_unref(sink);
    gst_element_set_state(element_, GST_STATE_PAUSED);
    gst_pad_push_event(upstream_, gst_event_new_stream_start("corvane-test"));
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
                                        int(sample_rate), "channels", G_TYPE_INT, int(num_channels), "layout",
                                        G_TYPE_STRING, "interleaved", nullptr);
    configured_ = gst_pad_push_event(upstream_, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(upstream_, gst_event_new_segment(&segment));
    // Buffers of the largest block, made before any counting starts.
    for (auto& b : buffers_) b = gst_buffer_new_allocate(nullptr, 8192 * sizeof(float) * num_channels, nullptr);
  }
  ~GstHost() override {
    for (auto* b : buffers_) gst_buffer_unref(b);
    if (element_) {
      gst_element_set_state(element_, GST_STATE_NULL);
      gst_object_unref(element_);
    }
    if (upstream_) gst_object_unref(upstream_);
  }
  bool ready() const { return configured_; }
  void set(Control control, float value) override {
    static const char* names[kControls] = {"model", "level", "voice-gain", "bypass",
                                           "gate", "gate-hold", "gate-sensitivity"};
    if (control == kModel) {
      g_object_set(element_, names[control], int(value), nullptr);
    } else if (control == kBypass || control == kGate) {
      g_object_set(element_, names[control], gboolean(value != 0), nullptr);
    } else {
      g_object_set(element_, names[control], value, nullptr);
    }
  }
  void process(float* samples, uint32_t frames) override {
    GstBuffer* buffer = buffers_[next_++ % buffers_.size()];
    gst_buffer_set_size(buffer, gsize(frames) * channels * sizeof(float));
    gst_buffer_fill(buffer, 0, samples, gsize(frames) * channels * sizeof(float));
    auto* klass = GST_BASE_TRANSFORM_GET_CLASS(element_);
    ASSERT_EQ(klass->transform_ip(GST_BASE_TRANSFORM(element_), buffer), GST_FLOW_OK);
    gst_buffer_extract(buffer, 0, samples, gsize(frames) * channels * sizeof(float));
  }
  uint64_t latency() override {
    GstQuery* query = gst_query_new_latency();
    GstPad* src = gst_element_get_static_pad(element_, "src");
    const bool answered = gst_pad_query(src, query);
    gst_object_unref(src);
    GstClockTime min = 0;
    if (answered) gst_query_parse_latency(query, nullptr, &min, nullptr);
    gst_query_unref(query);
    EXPECT_TRUE(answered);
    return gst_util_uint64_scale_round(min, rate, GST_SECOND);
  }

 private:
  GstElement* element_ = nullptr;
  GstPad* upstream_ = nullptr;
  bool configured_ = false;
  std::array<GstBuffer*, 2> buffers_{};
  size_t next_ = 0;
};

enum class Kind { Ladspa, LadspaInPlace, Lv2, Gst };

std::unique_ptr<Host> make_host(Kind kind, uint32_t rate, uint16_t channels) {
  switch (kind) {
    case Kind::Ladspa:
    case Kind::LadspaInPlace: {
      auto host = std::make_unique<LadspaHost>(rate, channels);
      if (!host->ready()) return nullptr;
      if (kind == Kind::LadspaInPlace) host->connect_in_place();
      return host;
    }
    case Kind::Lv2: {
      auto host = std::make_unique<Lv2Host>(rate, channels);
      return host->ready() ? std::move(host) : nullptr;
    }
    case Kind::Gst: {
      auto host = std::make_unique<GstHost>(rate, channels);
      return host->ready() ? std::move(host) : nullptr;
    }
  }
  return nullptr;
}

std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Ladspa:
      return "Ladspa";
    case Kind::LadspaInPlace:
      return "LadspaInPlace";
    case Kind::Lv2:
      return "Lv2";
    case Kind::Gst:
      return "GStreamer";
  }
  return "";
}

// Noise with a voiced-like harmonic stack over it, so the network has
// something to keep and something to remove.
std::vector<float> test_signal(uint32_t rate, uint16_t channels, size_t frames) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    float voice = 0;
    for (int k = 1; k <= 8; ++k) voice += float(0.05 / k * std::sin(2 * M_PI * 140 * k * t));
    voice *= float(0.5 + 0.5 * std::sin(2 * M_PI * 2 * t));
    for (uint16_t c = 0; c < channels; ++c) x[i * channels + c] = voice + noise(rng);
  }
  return x;
}

// Block sizes a host may use, one after another in a stream.
constexpr uint32_t kBlockSizes[] = {1, 7, 160, 441, 480, 1000, 4096, 333, 2};

class PluginCallbackTest : public testing::TestWithParam<Kind> {};

TEST_P(PluginCallbackTest, ReportsTheLibrarysDelay) {
  for (uint32_t rate : {8000u, 16000u, 44100u, 48000u, 96000u}) {
    for (uint16_t channels : {uint16_t(1), uint16_t(2)}) {
      auto host = make_host(GetParam(), rate, channels);
      ASSERT_TRUE(host) << rate;
      EXPECT_EQ(host->latency(), library_delay(rate, channels)) << rate << " Hz, " << channels << " channels";
    }
  }
}

TEST_P(PluginCallbackTest, ProcessingAllocatesNothing) {
  const uint32_t rate = 48000;
  const uint16_t channels = 2;
  auto host = make_host(GetParam(), rate, channels);
  ASSERT_TRUE(host);
  std::vector<float> x = test_signal(rate, channels, rate);
  // The first block sets the controls' values in; later ones must not allocate.
  host->process(x.data(), 480);
  host->set(kGate, 1);
  // Only the processing calls are counted: setting a GStreamer property
  // allocates (in the application's thread, as GObject does).
  uint64_t allocations = 0;
  size_t at = 0;
  for (int step = 0; step < 120; ++step) {
    const uint32_t n = kBlockSizes[step % std::size(kBlockSizes)];
    if (at + n > x.size() / channels) at = 0;
    if (step == 40) std::fill_n(&x[at * channels], n * channels, std::nanf(""));
    host->set(kBypass, step % 17 < 5 ? 1.0f : 0.0f);
    host->set(kModel, step % 31 < 10 ? 2.0f : 0.0f);  // WrenS for a while, then automatic again
    host->set(kLevel, step % 2 ? -1.0f : 0.5f);
    host->set(kGateHold, float(step % 3) * 100.0f);
    AllocationScope scope;
    host->process(&x[at * channels], n);
    allocations += scope.allocations();
    at += n;
  }
  EXPECT_EQ(allocations, 0u);
}

TEST_P(PluginCallbackTest, StreamSurvivesNanSizeChangesAndBypass) {
  const uint32_t rate = 16000;
  auto host = make_host(GetParam(), rate, 1);
  ASSERT_TRUE(host);
  const uint64_t latency = host->latency();
  const size_t total = 3 * rate;
  const std::vector<float> x = test_signal(rate, 1, total);
  std::vector<float> y = x;
  const size_t nan_at = rate / 2, bypass_from = rate, bypass_to = 2 * rate;
  size_t bypassed_first = 0, bypassed_end = 0;
  for (size_t at = 0, step = 0; at < total; ++step) {
    const uint32_t n = std::min<uint32_t>(kBlockSizes[step % std::size(kBlockSizes)], uint32_t(total - at));
    if (at <= nan_at && nan_at < at + n) std::fill_n(&y[at], n, std::nanf(""));
    const bool bypass = bypass_from <= at && at < bypass_to;
    if (bypass && bypassed_end == 0) bypassed_first = at;
    if (bypass) bypassed_end = at + n;
    host->set(kBypass, bypass ? 1.0f : 0.0f);
    host->process(&y[at], n);
    at += n;
  }
  for (size_t i = 0; i < total; ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
  EXPECT_EQ(host->latency(), latency);
  // Bypassed, the output is the input after the latency, bit for bit (bypass
  // acts where the output is made, a hop after the input went in).
  const uint64_t hop = rate / 100;
  for (size_t i = bypassed_first + hop; i + latency < bypassed_end; ++i) ASSERT_EQ(y[i + latency], x[i]) << i;
  // Enhancement goes on after the NaN block and after bypass: the output is
  // neither silent nor the input.
  auto energy = [&](size_t from, size_t to, const std::vector<float>& v, int64_t shift) {
    double e = 0, d = 0;
    for (size_t i = from; i < to; ++i) {
      e += double(v[i + shift]) * v[i + shift];
      d += (double(v[i + shift]) - x[i]) * (double(v[i + shift]) - x[i]);
    }
    return std::pair{e, d};
  };
  for (size_t from : {nan_at + rate / 5, bypass_to + rate / 5}) {
    const auto [e, d] = energy(from, from + rate / 4, y, int64_t(latency));
    EXPECT_GT(e, 1e-3) << "silent after " << from;
    EXPECT_GT(d, 1e-6) << "the input after " << from;
  }
}

TEST_P(PluginCallbackTest, GateMutesAfterTheHoldWithoutSpeech) {
  const uint32_t rate = 16000;
  auto host = make_host(GetParam(), rate, 1);
  ASSERT_TRUE(host);
  host->set(kGate, 1);
  host->set(kGateHold, 200);
  // Digital silence: the detector says no speech from the first hop on.
  std::vector<float> y(rate, 0.0f);
  std::vector<float> quiet = test_signal(rate, 1, rate);
  for (float& v : quiet) v *= 1e-3f;  // -60 dB of the test signal, well under the detector's threshold
  y = quiet;
  for (size_t at = 0; at < y.size(); at += 333) host->process(&y[at], uint32_t(std::min<size_t>(333, y.size() - at)));
  // After the hold and the ramp the output is exactly silent.
  const size_t muted = size_t(0.2 * rate) + size_t(0.005 * rate) + 333;
  for (size_t i = muted; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
  // Without the gate the same input comes through.
  host->set(kGate, 0);
  y = quiet;
  for (size_t at = 0; at < y.size(); at += 333) host->process(&y[at], uint32_t(std::min<size_t>(333, y.size() - at)));
  double energy = 0;
  for (size_t i = rate / 2; i < y.size(); ++i) energy += double(y[i]) * y[i];
  EXPECT_GT(energy, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PluginCallbackTest,
                         testing::Values(Kind::Ladspa, Kind::LadspaInPlace, Kind::Lv2, Kind::Gst), kind_name);

}  // namespace
