// The GStreamer element "corvane": an in-place audio filter on interleaved
// 32-bit float audio of any rate from 8 to 192 kHz and any channel count,
// with the plugins' controls as properties. It answers latency queries with
// upstream's latency plus its own, and on end of stream pushes the audio
// still held in its delay so nothing of the input is lost.

#include <gst/audio/audio.h>
#include <gst/audio/gstaudiofilter.h>
#include <gst/gst.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "engine/controls.h"
#include "engine/stream_engine.h"

namespace {

using namespace corvane::plugins;

// Both limits are used only in the caps string that class_init builds, so negotiation turns down
// any other rate before setup() sees it.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;

GST_DEBUG_CATEGORY_STATIC(corvane_debug);
#define GST_CAT_DEFAULT corvane_debug

// GObject allocates and zero-fills this struct without running a C++ constructor.
// gst_corvane_init() therefore constructs controls and engine by placement new, and finalize()
// destroys them by hand; a new member with a constructor needs both. The parent must stay the
// first member, because GObject casts the same pointer to every type in the chain.
struct GstCorvane {
  GstAudioFilter parent;
  // Written by the application's thread, read once per buffer by the
  // streaming thread: one atomic value each, no lock on the audio path.
  std::array<std::atomic<float>, kControls.size()> controls;
  // Null until the first setup() that succeeds and again after stop(), so each callback that can
  // run outside a negotiated stream tests it first.
  std::unique_ptr<StreamEngine> engine;  // made in setup(), for the negotiated format
  // GST_CLOCK_TIME_NONE until a buffer with a valid timestamp has gone through; the tail then goes
  // out without a timestamp.
  GstClockTime next_timestamp;           // where the tail pushed at end of stream begins
};

struct GstCorvaneClass {
  GstAudioFilterClass parent_class;
};

// Generates gst_corvane_get_type() and gst_corvane_parent_class, and ties in
// gst_corvane_class_init() and gst_corvane_init() by name, so renaming either function breaks the
// build.
G_DEFINE_TYPE(GstCorvane, gst_corvane, GST_TYPE_AUDIO_FILTER)

#define GST_CORVANE(obj) (reinterpret_cast<GstCorvane*>(obj))

// GObject property ids: 0 is reserved, so control i is property i + 1.
guint property_id(ControlId id) { return static_cast<guint>(id) + 1; }

// GObject's canonical property names use dashes, so a symbol "a_b" becomes the property "a-b".
std::string property_name(const ControlInfo& c) {
  std::string name = c.symbol;
  for (char& ch : name) ch = ch == '_' ? '-' : ch;
  return name;
}

// The first caller registers the type while other threads wait in g_once_init_enter; later calls
// just return it. Registering the same name twice would fail in GObject.
GType model_choice_type() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    // GObject keeps a pointer to this table instead of copying it, so it has to be static. The
    // entry of nulls marks its end.
    static const GEnumValue values[] = {
        {static_cast<gint>(ModelChoice::Automatic), "By rate: PloverL below 32 kHz, WrenL from 32 kHz", "automatic"},
        {static_cast<gint>(ModelChoice::PloverL), "PloverL (16 kHz, large)", "plover-l"},
        {static_cast<gint>(ModelChoice::WrenS), "WrenS (48 kHz, small)", "wren-s"},
        {static_cast<gint>(ModelChoice::WrenL), "WrenL (48 kHz, large)", "wren-l"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_enum_register_static("GstCorvaneModel", values));
  }
  return type;
}

// The kind decides the GValue type of the property, and set_property() and get_property() switch
// on the same kind, so the three must change together.
GParamSpec* param_spec(const ControlInfo& c) {
  const std::string name = property_name(c);
  // G_PARAM_STATIC_STRINGS makes GObject keep the name, nick and blurb pointers as they are, so
  // these strings must live as long as the process.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE |
                                              GST_PARAM_MUTABLE_PLAYING);
  // The name must outlive the class; the property names are interned.
  const char* interned = g_intern_string(name.c_str());
  switch (c.kind) {
    case ControlKind::Choice:
      return g_param_spec_enum(interned, c.name, c.name, model_choice_type(), static_cast<gint>(c.fallback), flags);
    case ControlKind::Toggle:
      return g_param_spec_boolean(interned, c.name, c.name, c.fallback != 0, flags);
    case ControlKind::Number:
      break;
  }
  return g_param_spec_float(interned, c.name, c.name, c.minimum, c.maximum, c.fallback, flags);
}

// Every kind is stored as a float: an enum value 2 becomes 2.0f and a true toggle 1.0f. Property
// id 1 is index 0 of kControls, hence the id - 1, which the test above it keeps in range.
void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  if (id == 0 || id > kControls.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const ControlInfo& c = kControls[id - 1];
  float v = 0;
  switch (c.kind) {
    case ControlKind::Choice:
      v = static_cast<float>(g_value_get_enum(value));
      break;
    case ControlKind::Toggle:
      v = g_value_get_boolean(value) ? 1.0f : 0.0f;
      break;
    case ControlKind::Number:
      v = g_value_get_float(value);
      break;
  }
  // Relaxed order is enough because no other data is published through a control. Two properties
  // set one after the other may still reach the engine in different buffers.
  GST_CORVANE(object)->controls[id - 1].store(v, std::memory_order_relaxed);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (id == 0 || id > kControls.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    return;
  }
  const ControlInfo& c = kControls[id - 1];
  const float v = GST_CORVANE(object)->controls[id - 1].load(std::memory_order_relaxed);
  switch (c.kind) {
    case ControlKind::Choice:
      g_value_set_enum(value, static_cast<gint>(v));
      break;
    case ControlKind::Toggle:
      g_value_set_boolean(value, v != 0);
      break;
    case ControlKind::Number:
      g_value_set_float(value, v);
      break;
  }
}

// Reads each control on its own, so the result is no snapshot of all of them at one instant. Index
// i means the same control in both arrays.
ControlValues control_values(GstCorvane* self) {
  ControlValues values;
  for (size_t i = 0; i < kControls.size(); ++i) values.values[i] = self->controls[i].load(std::memory_order_relaxed);
  return values;
}

// Frames to nanoseconds, rounded to nearest: 480 frames at 48000 Hz give 10,000,000 ns. The
// scaling function uses a wide intermediate product, so the multiplication by GST_SECOND cannot
// overflow.
GstClockTime latency_time(const StreamEngine& engine) {
  return gst_util_uint64_scale_round(engine.latency(), GST_SECOND, engine.sample_rate());
}

// The base class calls this for each newly negotiated format, so it may replace an engine that has
// already been running.
gboolean setup(GstAudioFilter* filter, const GstAudioInfo* info) {
  GstCorvane* self = GST_CORVANE(filter);
  // GST_CLOCK_TIME_NONE is the largest 64-bit value and equals no real latency, so the first setup
  // after a start posts the latency message.
  const GstClockTime before = self->engine ? latency_time(*self->engine) : GST_CLOCK_TIME_NONE;
  try {
    // Built in a local first: if the constructor or apply() throws, self->engine keeps its former
    // value. The exception has to end here, since the caller is C code.
    auto engine = std::make_unique<StreamEngine>(static_cast<uint32_t>(GST_AUDIO_INFO_RATE(info)),
                                                 static_cast<uint16_t>(GST_AUDIO_INFO_CHANNELS(info)));
    // The Model control can change the latency, so the controls are applied before the comparison
    // with the former latency below.
    engine->apply(control_values(self));
    self->engine = std::move(engine);
  } catch (const std::exception& e) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Corvane cannot process this audio"),
                      ("%d Hz, %d channels: %s", GST_AUDIO_INFO_RATE(info), GST_AUDIO_INFO_CHANNELS(info), e.what()));
    return FALSE;
  }
  self->next_timestamp = GST_CLOCK_TIME_NONE;
  if (latency_time(*self->engine) != before) {
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
  }
  return TRUE;
}

GstFlowReturn transform_ip(GstBaseTransform* trans, GstBuffer* buffer) {
  GstCorvane* self = GST_CORVANE(trans);
  if (!self->engine) return GST_FLOW_NOT_NEGOTIATED;
  StreamEngine& engine = *self->engine;
  // Taken before apply(), which may switch the model and with it the latency; the comparison at
  // the end of the function depends on this order.
  const uint64_t latency_before = engine.latency();
  engine.apply(control_values(self));

  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) return GST_FLOW_ERROR;
  // A frame is one float per channel: 4096 bytes of stereo are 4096 / (4 * 2) = 512 frames.
  const uint64_t frames = map.size / (sizeof(float) * engine.num_channels());
  // A gap buffer is silence that may not be written out; the engine still
  // takes it so the stream's timing and the delay line go on.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) std::memset(map.data, 0, map.size);
  engine.process_interleaved(reinterpret_cast<float*>(map.data), frames);
  gst_buffer_unmap(buffer, &map);
  // The output can hold delayed sound from earlier buffers even when the input was a gap. With the
  // flag left on, elements downstream could treat that sound as silence.
  GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_GAP);

  if (GST_BUFFER_PTS_IS_VALID(buffer)) {
    // The end of this buffer: a timestamp of 1 s and 480 frames at 48 kHz give 1.01 s.
    self->next_timestamp = GST_BUFFER_PTS(buffer) + gst_util_uint64_scale_round(frames, GST_SECOND, engine.sample_rate());
  }
  // The message asks the application to have the pipeline's latency recalculated, which leads back
  // to query() and the new value.
  if (engine.latency() != latency_before) {
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
  }
  return GST_FLOW_OK;
}

// The output trails the input by the latency: at end of stream that much
// audio is still inside the engine. It is pushed out, fed by silence, before
// the end-of-stream event goes on.
void push_tail(GstCorvane* self) {
  if (!self->engine) return;
  StreamEngine& engine = *self->engine;
  // Exactly as many silent frames as the delay holds are enough to bring out the last input frame.
  // With no delay there is nothing to push.
  const uint64_t frames = engine.latency();
  if (frames == 0) return;
  const gsize bytes = frames * engine.num_channels() * sizeof(float);
  GstBuffer* tail = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(tail, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(tail);
    return;
  }
  // The silence is the engine's input, and processing in place overwrites it with the held audio.
  std::memset(map.data, 0, bytes);
  engine.process_interleaved(reinterpret_cast<float*>(map.data), frames);
  gst_buffer_unmap(tail, &map);
  if (GST_CLOCK_TIME_IS_VALID(self->next_timestamp)) {
    GST_BUFFER_PTS(tail) = self->next_timestamp;
    GST_BUFFER_DURATION(tail) = gst_util_uint64_scale_round(frames, GST_SECOND, engine.sample_rate());
  }
  // Goes straight to the source pad, as the audio is already processed. gst_pad_push() takes
  // ownership of the buffer, so it is not unreferenced here.
  gst_pad_push(GST_BASE_TRANSFORM_SRC_PAD(self), tail);
}

// Each event ends in the parent's handler, which takes ownership and forwards it. The tail must be
// pushed before that call, because a pad accepts no more buffers once end of stream has passed.
gboolean sink_event(GstBaseTransform* trans, GstEvent* event) {
  GstCorvane* self = GST_CORVANE(trans);
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      push_tail(self);
      break;
    case GST_EVENT_FLUSH_STOP:
      // After a flush the next audio may come from another position, so what the delay still holds
      // must not be mixed into it.
      if (self->engine) self->engine->reset();
      break;
    default:
      break;
  }
  return GST_BASE_TRANSFORM_CLASS(gst_corvane_parent_class)->sink_event(trans, event);
}

// Only a latency query arriving from downstream is answered here; all else, including any query
// while there is no engine, goes to the parent.
gboolean query(GstBaseTransform* trans, GstPadDirection direction, GstQuery* query) {
  GstCorvane* self = GST_CORVANE(trans);
  if (GST_QUERY_TYPE(query) != GST_QUERY_LATENCY || direction != GST_PAD_SRC || !self->engine) {
    return GST_BASE_TRANSFORM_CLASS(gst_corvane_parent_class)->query(trans, direction, query);
  }
  // The peer fills in this same query, so upstream's numbers are read back from it below.
  if (!gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(trans), query)) return FALSE;
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(query, &live, &min, &max);
  const GstClockTime ours = latency_time(*self->engine);
  GST_DEBUG_OBJECT(self, "adding %" GST_TIME_FORMAT " of latency", GST_TIME_ARGS(ours));
  // An invalid maximum means no limit. Adding to it would wrap around to a small number, so it is
  // passed on unchanged. Upstream's 20 ms and 30 ms here make a minimum of 50 ms.
  gst_query_set_latency(query, live, min + ours, GST_CLOCK_TIME_IS_VALID(max) ? max + ours : max);
  return TRUE;
}

// Frees the models when the element stops. The property values stay in controls, and the next
// setup() applies them to a new engine.
gboolean stop(GstBaseTransform* trans) {
  GST_CORVANE(trans)->engine.reset();
  return TRUE;
}

// GObject releases the instance as raw memory, so the C++ destructors must run here, before the
// parent's finalize.
void finalize(GObject* object) {
  GstCorvane* self = GST_CORVANE(object);
  std::destroy_at(&self->engine);
  std::destroy_at(&self->controls);
  G_OBJECT_CLASS(gst_corvane_parent_class)->finalize(object);
}

void gst_corvane_class_init(GstCorvaneClass* klass) {
  GST_DEBUG_CATEGORY_INIT(corvane_debug, "corvane", 0, "Corvane speech enhancer");
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  for (const ControlInfo& c : kControls) g_object_class_install_property(object_class, property_id(c.id), param_spec(c));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Corvane speech enhancer", "Filter/Effect/Audio",
                                        "Removes noise around speech in real time", "Corvane");
  // GST_AUDIO_NE picks the host's byte order, so samples can be used as floats directly. The limit
  // of 65535 channels is the largest uint16_t, which keeps the cast in setup() lossless.
  const std::string caps_text = "audio/x-raw, format=(string)" GST_AUDIO_NE(F32) ", rate=(int)[" +
                                std::to_string(kMinRate) + ", " + std::to_string(kMaxRate) +
                                "], channels=(int)[1, 65535], layout=(string)interleaved";
  // The call below makes both the sink and the source template from these caps without taking
  // ownership, hence the unref.
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  gst_audio_filter_class_add_pad_templates(GST_AUDIO_FILTER_CLASS(klass), caps);
  gst_caps_unref(caps);

  auto* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->transform_ip = transform_ip;
  transform_class->sink_event = sink_event;
  transform_class->query = query;
  transform_class->stop = stop;
  GST_AUDIO_FILTER_CLASS(klass)->setup = setup;
  gst_type_mark_as_plugin_api(model_choice_type(), static_cast<GstPluginAPIFlags>(0));
}

void gst_corvane_init(GstCorvane* self) {
  // GObject zero-fills the instance; the C++ members are constructed here.
  new (&self->controls) std::array<std::atomic<float>, kControls.size()>();
  // Indexed by id rather than by table position, to match property_id().
  for (const ControlInfo& c : kControls) self->controls[static_cast<size_t>(c.id)].store(c.fallback);
  new (&self->engine) std::unique_ptr<StreamEngine>();
  self->next_timestamp = GST_CLOCK_TIME_NONE;
  // Makes the base class call transform_ip() with a writable buffer instead of allocating a
  // separate output.
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

// With GST_RANK_NONE automatic plugging passes over the element; a pipeline has to name it.
gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "corvane", GST_RANK_NONE, gst_corvane_get_type());
}

}  // namespace

#ifndef PACKAGE
// GST_PLUGIN_DEFINE needs PACKAGE; a value given by the build takes precedence.
#define PACKAGE "corvane"
#endif

// The bare name corvane becomes part of the exported symbols, which GStreamer derives from the
// library's file name, so the two must agree.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, corvane, "Corvane real-time speech enhancement", plugin_init,
                  CORVANE_VERSION, "Proprietary", "corvane", "Corvane")
