// corvane-enhance: enhances an audio file the way a real-time host would, in
// 10 ms frames, then removes the processor's output delay so the result lines
// up sample for sample with the input and keeps its length.
//
// It drives the library's internal processing API rather than the exported
// Enhancer: the exported interface offers neither the output delay (needed to
// align the output), nor the enhancement level, voice gain and bypass
// parameters, nor loading a model file from a path.
//
// Exit status: 0 done, 1 the work failed (unreadable, truncated or empty
// input, unsupported audio, unwritable output), 2 the command line is wrong,
// 128 + the signal's number when interrupted (130 for Ctrl-C).

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_header.h"
#include "dsp/vad.h"
#include "enhancer/catalogue.h"
#include "enhancer/wrapper/sdk_error.h"
#include "file_identity.h"
#include "sdk/model_handle.h"
#include "sdk/processor.h"

namespace {

namespace sdk = corvane::sdk;
using corvane::enhancer::EnhancerModel;
using corvane::enhancer::wrapper::SdkError;
using corvane::enhance::same_file;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The usage text and the error message in run() spell these limits out as numbers, so a change
// here has to be repeated there.
constexpr uint32_t kMinRate = 8000;
constexpr uint32_t kMaxRate = 192000;
// Inputs shorter than this finish before a progress bar would be worth drawing.
constexpr double kProgressMinSeconds = 5.0;

std::string usage() {
  const corvane::dsp::VadSettings vad;
  char text[4096];
  std::snprintf(
      text, sizeof text,
      "usage: corvane-enhance [options] INPUT OUTPUT\n"
      "\n"
      "Removes noise from speech in INPUT (WAV, FLAC, Ogg, MP3 or another format libsndfile\n"
      "reads; 8 to 192 kHz, any number of channels) and writes OUTPUT, aligned sample for\n"
      "sample with INPUT and of the same length. The output container follows OUTPUT's\n"
      "extension (.wav, .flac, .ogg/.oga). Every output channel carries the enhanced mix of\n"
      "all input channels, blended with the channel's own input by the enhancement level:\n"
      "at level 1 all channels are the same.\n"
      "\n"
      "options:\n"
      "  -m, --model NAME          plover-l, wren-s or wren-l (default: plover-l below\n"
      "                            32 kHz, wren-l from 32 kHz)\n"
      "      --model-file PATH     a model file written by the training tool\n"
      "      --level X             enhancement level, 0 (input untouched) to 1 (default:\n"
      "                            the model's own; 0.6 for plover-l, 1 for wren-s and wren-l)\n"
      "      --voice-gain X        linear gain on the enhanced speech, 0.1 to 4 (default: 1)\n"
      "      --bypass              pass the input through (delayed, then re-aligned)\n"
      "      --vad-labels FILE     write detected speech segments as a label track\n"
      "                            (start<TAB>end<TAB>speech, seconds; Audacity imports it)\n"
      "      --vad-sensitivity X   detector sensitivity, 1 to 15 (default: %g)\n"
      "      --vad-hold SECONDS    how long speech is held after it stops, 0 to 0.2\n"
      "                            (default: %g)\n"
      "      --vad-min-speech SECONDS  shortest stretch reported as speech, 0 to 1 (default: %g)\n"
      "      --allow-truncated     enhance what a truncated INPUT holds (with a warning)\n"
      "                            instead of refusing it\n"
      "  -q, --quiet               no progress bar and no summary line\n"
      "  -h, --help                show this help\n"
      "\n"
      "exit status: 0 success, 1 processing failed, 2 invalid command line,\n"
      "128 + the signal's number when interrupted (130 for Ctrl-C)\n",
      double(vad.sensitivity), double(vad.speech_hold_duration), double(vad.minimum_speech_duration));
  return text;
}

struct Options {
  std::string input, output;
  std::optional<std::string> model_name, model_file, vad_labels;
  std::optional<float> level, voice_gain, vad_sensitivity, vad_hold, vad_min_speech;
  bool bypass = false;
  bool quiet = false;
  bool allow_truncated = false;
};

// Carries the exit status out of the place that knows what went wrong.
struct Failure {
  int status;
  std::string message;
};

// Throws instead of exiting so that the stack unwinds to main: the destructors then release the
// SDK handles, close the files and delete the partial output. std::exit would skip those locals.
[[noreturn]] void fail(int status, std::string message) { throw Failure{status, std::move(message)}; }

// Accepts text only if the whole of it is one finite number. The option name is used just for the
// error message.
float parse_float(std::string_view option, std::string_view text) {
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "0.5x" is caught by comparing the
  // end pointer. It also parses "inf" and "nan", which the isfinite test turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    fail(kExitUsage, std::string(option) + " expects a number, got '" + std::string(text) + "'");
  }
  return value;
}

// Writing OUTPUT or the labels over INPUT, or the labels over OUTPUT, would
// lose a file the user has: by identity, so "./rec.wav", a symlink or a hard
// link to rec.wav count as rec.wav.
void check_distinct_files(const Options& options) {
  auto refuse_same = [](const std::string& first_name, const std::string& first, const std::string& second_name,
                        const std::string& second) {
    if (same_file(first, second)) {
      fail(kExitUsage, first_name + " " + first + " and " + second_name + " " + second +
                           " are the same file; they must be different files");
    }
  };
  refuse_same("INPUT", options.input, "OUTPUT", options.output);
  if (options.vad_labels) {
    refuse_same("INPUT", options.input, "--vad-labels", *options.vad_labels);
    refuse_same("OUTPUT", options.output, "--vad-labels", *options.vad_labels);
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&]() -> std::string {
      if (inline_value) return std::string(*inline_value);
      if (i + 1 >= argc) fail(kExitUsage, std::string(arg) + " needs a value");
      return argv[++i];
    };
    auto no_value = [&] {
      if (inline_value) fail(kExitUsage, std::string(arg) + " takes no value");
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage().c_str(), stdout);
      std::exit(0);
    } else if (arg == "-m" || arg == "--model") {
      options.model_name = value();
    } else if (arg == "--model-file") {
      options.model_file = value();
    } else if (arg == "--level") {
      options.level = parse_float(arg, value());
    } else if (arg == "--voice-gain") {
      options.voice_gain = parse_float(arg, value());
    } else if (arg == "--bypass") {
      no_value();
      options.bypass = true;
    } else if (arg == "--vad-labels") {
      options.vad_labels = value();
    } else if (arg == "--vad-sensitivity") {
      options.vad_sensitivity = parse_float(arg, value());
    } else if (arg == "--vad-hold") {
      options.vad_hold = parse_float(arg, value());
    } else if (arg == "--vad-min-speech") {
      options.vad_min_speech = parse_float(arg, value());
    } else if (arg == "--allow-truncated") {
      no_value();
      options.allow_truncated = true;
    } else if (arg == "-q" || arg == "--quiet") {
      no_value();
      options.quiet = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) positional.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail(kExitUsage, "unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) fail(kExitUsage, "expected INPUT and OUTPUT");
  options.input = positional[0];
  options.output = positional[1];
  if (options.model_name && options.model_file) fail(kExitUsage, "--model and --model-file exclude each other");
  if (options.model_name && *options.model_name != "plover-l" && *options.model_name != "wren-s" &&
      *options.model_name != "wren-l") {
    fail(kExitUsage, "unknown model '" + *options.model_name + "' (plover-l, wren-s or wren-l)");
  }
  check_distinct_files(options);
  return options;
}

// ---- SDK handles ----------------------------------------------------------

struct ModelRelease {
  void operator()(sdk::Model* m) const { sdk::model_destroy(m); }
};
struct ProcessorRelease {
  void operator()(sdk::Processor* p) const { sdk::processor_destroy(p); }
};
struct ContextRelease {
  void operator()(sdk::ProcessorContext* c) const { sdk::processor_context_destroy(c); }
};
struct VadRelease {
  void operator()(sdk::VadContext* c) const { sdk::vad_context_destroy(c); }
};

std::string sdk_message(int32_t status) { return SdkError::from_code(status).message(); }

// Returns the loaded model as an owning handle, or throws. A model file takes precedence;
// parse_options has already ruled out having both a file and a name.
std::unique_ptr<sdk::Model, ModelRelease> load_model(const Options& options, uint32_t sample_rate) {
  sdk::Model* model = nullptr;
  if (options.model_file) {
    const int32_t status = sdk::model_create_from_file(&model, options.model_file->c_str());
    if (status != 0) fail(kExitFailure, "cannot load model file " + *options.model_file + ": " + sdk_message(status));
  } else {
    // The model whose native rate is nearer the input's.
    std::string name = options.model_name.value_or(sample_rate < 32000 ? "plover-l" : "wren-l");
    // Any name other than the first two falls through to WrenL. That is sound only because
    // parse_options has restricted the names, so a new model must be added in both places.
    const EnhancerModel which = name == "plover-l" ? EnhancerModel::PloverL
                                : name == "wren-s" ? EnhancerModel::WrenS
                                                   : EnhancerModel::WrenL;
    const auto bytes = corvane::enhancer::embedded_model_file(which);
    const int32_t status = sdk::model_create_from_buffer(&model, bytes.data(), bytes.size());
    if (status != 0) fail(kExitFailure, "embedded model " + name + " does not load: " + sdk_message(status));
  }
  return std::unique_ptr<sdk::Model, ModelRelease>(model);
}

// ---- Audio files ----------------------------------------------------------

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SoundFile = std::unique_ptr<SNDFILE, SndfileClose>;

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // The parameter is unsigned char because tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The output format: the input's own when the container stays the same, so a
// 16-bit WAV stays 16-bit; otherwise the container's usual sample format.
int output_format(const std::string& path, const SF_INFO& input) {
  const std::string ext = lower_extension(path);
  int major = 0, default_subtype = 0;
  if (ext == ".wav") {
    major = SF_FORMAT_WAV;
    default_subtype = SF_FORMAT_FLOAT;
  } else if (ext == ".flac") {
    major = SF_FORMAT_FLAC;
    default_subtype = SF_FORMAT_PCM_24;
  } else if (ext == ".ogg" || ext == ".oga") {
    major = SF_FORMAT_OGG;
    default_subtype = SF_FORMAT_VORBIS;
  } else {
    fail(kExitUsage, "cannot tell the output format from '" + path + "' (use .wav, .flac or .ogg)");
  }
  // Returns the full format word, so the sample encoding is carried over along with the container.
  if ((input.format & SF_FORMAT_TYPEMASK) == major) return input.format;
  return major | default_subtype;
}

// Ctrl-C, kill and a closed terminal (SIGINT, SIGTERM, SIGHUP) stop the run
// at the next frame, so the temporary output is removed rather than left
// behind by a process the signal would otherwise end on the spot.
volatile std::sig_atomic_t g_signal = 0;
void on_signal(int number) { g_signal = number; }

void handle_interruptions() {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A signal the caller set to be ignored (nohup, a background job) stays ignored.
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
  }
}

void stop_if_interrupted(const std::string& output) {
  if (const int number = g_signal) {
    fail(128 + number, std::string("interrupted (") + strsignal(number) + "); " + output + " was not written");
  }
}

// The output is written to a hidden file next to OUTPUT and renamed over it
// only once complete, so an interrupted or failed run never leaves a
// truncated file that looks finished.

class PendingFile {
 public:
  explicit PendingFile(const std::string& final_path) : final_path_(final_path) {
    const std::filesystem::path p(final_path);
    // The temporary file sits in the same directory so that the rename stays within one
    // filesystem. For "out/a.wav" and process 123 the name is "out/.a.wav.partial-123"; the
    // process id keeps concurrent runs apart.
    temp_path_ = (p.parent_path() / ("." + p.filename().string() + ".partial-" + std::to_string(getpid()))).string();
  }
  ~PendingFile() {
    if (!committed_) std::remove(temp_path_.c_str());
  }
  const std::string& path() const { return temp_path_; }
  // Call this only after the file has been closed successfully. If the rename fails, the object
  // stays uncommitted and its destructor deletes the temporary file.
  void commit() {
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
      fail(kExitFailure, "cannot write " + final_path_ + ": " + std::strerror(errno));
    }
    committed_ = true;
  }

 private:
  std::string final_path_, temp_path_;
  bool committed_ = false;
};

// ---- Progress -------------------------------------------------------------

// "1:05" or "2:03:09".
std::string clock_time(double seconds) {
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// A bar with the time spent and the time left at the pace so far, redrawn
// when the percentage or the elapsed second changes.
class Progress {
 public:
  Progress(bool enabled, uint64_t total)
      : enabled_(enabled), total_(std::max<uint64_t>(total, 1)), started_(std::chrono::steady_clock::now()) {}
  void update(uint64_t done) {
    if (!enabled_) return;
    done = std::min(done, total_);
    const int percent = static_cast<int>(done * 100 / total_);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const long second = long(elapsed);
    if (percent == last_percent_ && second == last_second_) return;
    last_percent_ = percent;
    last_second_ = second;
    const std::string left = done > 0 ? clock_time(elapsed * double(total_ - done) / double(done)) : "--:--";
    constexpr int kWidth = 40;
    const int filled = percent * kWidth / 100;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%  %s elapsed, %s left\033[K", filled,
                 "########################################", kWidth - filled, "", percent,
                 clock_time(elapsed).c_str(), left.c_str());
    std::fflush(stderr);
  }
  void finish() {
    if (enabled_ && last_percent_ >= 0) std::fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
  uint64_t total_;
  std::chrono::steady_clock::time_point started_;
  int last_percent_ = -1;
  long last_second_ = -1;
};

// ---- Speech segments ------------------------------------------------------

class SpeechSegments {
 public:
  // `speech` covers output samples [start, end) of the aligned output.
  void add(bool speech, int64_t start, int64_t end) {
    if (end <= 0) return;
    start = std::max<int64_t>(start, 0);
    if (speech && !open_) {
      open_ = true;
      open_start_ = start;
    } else if (!speech && open_) {
      open_ = false;
      segments_.push_back({open_start_, start});
    }
    last_end_ = end;
  }
  void finish(int64_t length) {
    if (open_) segments_.push_back({open_start_, std::min(last_end_, length)});
    open_ = false;
  }
  // Writes to `path`; errors name `shown`, the file the user asked for.
  void write(const std::string& path, uint32_t sample_rate, const std::string& shown) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) fail(kExitFailure, "cannot write " + shown + ": " + std::strerror(errno));
    for (const auto& [start, end] : segments_) {
      std::fprintf(f, "%.6f\t%.6f\tspeech\n", double(start) / sample_rate, double(end) / sample_rate);
    }
    if (std::fclose(f) != 0) fail(kExitFailure, "cannot write " + shown + ": " + std::strerror(errno));
  }
  size_t count() const { return segments_.size(); }

 private:
  std::vector<std::pair<int64_t, int64_t>> segments_;
  bool open_ = false;
  int64_t open_start_ = 0, last_end_ = 0;
};

// ---- The run --------------------------------------------------------------

void set_parameter(sdk::ProcessorContext* context, sdk::ProcessorParameter parameter, std::optional<float> value,
                   const char* option, const char* range) {
  if (!value) return;
  const int32_t status = sdk::processor_context_set_parameter(context, parameter, *value);
  // The library decides what is in range; the text passed in only words the message. Range errors
  // and fixed parameters count as command-line mistakes, other errors as failed work.
  if (status == sdk::code(sdk::Status::ParameterOutOfRange)) fail(kExitUsage, std::string(option) + " must be " + range);
  if (status == sdk::code(sdk::Status::ParameterFixed)) fail(kExitUsage, std::string(option) + " cannot be changed for this model");
  if (status != 0) fail(kExitFailure, std::string(option) + ": " + sdk_message(status));
}

void set_vad_parameter(sdk::VadContext* context, sdk::VadParameter parameter, std::optional<float> value,
                       const char* option, const char* range) {
  if (!value) return;
  const int32_t status = sdk::vad_context_set_parameter(context, parameter, *value);
  if (status == sdk::code(sdk::Status::ParameterOutOfRange)) fail(kExitUsage, std::string(option) + " must be " + range);
  if (status != 0) fail(kExitFailure, std::string(option) + ": " + sdk_message(status));
}

// A recording cut short (a copy that stopped, a full disk) still declares the
// length it was meant to have. Refused unless asked for, since the output
// would look like a complete enhancement of a shorter recording.
void report_truncation(const Options& options, const std::string& what) {
  if (!options.allow_truncated) {
    fail(kExitFailure, options.input + " is truncated: " + what + " (--allow-truncated enhances what it holds)");
  }
  std::fprintf(stderr, "corvane-enhance: warning: %s is truncated: %s; enhancing what it holds\n",
               options.input.c_str(), what.c_str());
}

void check_declared_length(const Options& options) {
  // Only a regular file has a size to compare with; a pipe is read once.
  struct stat st;
  if (::stat(options.input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (const auto extent = corvane::enhance::data_extent(options.input); extent && extent->truncated()) {
    report_truncation(options, "its header declares " + std::to_string(extent->declared) +
                                   " bytes of audio, the file holds " + std::to_string(extent->present));
  }
}

int run(const Options& options) {
  SF_INFO in_info{};
  SoundFile input(sf_open(options.input.c_str(), SFM_READ, &in_info));
  if (!input) fail(kExitFailure, "cannot read " + options.input + ": " + sf_strerror(nullptr));
  if (in_info.samplerate < int(kMinRate) || in_info.samplerate > int(kMaxRate)) {
    fail(kExitFailure, options.input + ": sample rate " + std::to_string(in_info.samplerate) +
                           " Hz is not supported (8000 to 192000 Hz)");
  }
  if (in_info.channels < 1 || in_info.channels > 0xffff) {
    fail(kExitFailure, options.input + ": unsupported channel count " + std::to_string(in_info.channels));
  }
  const uint32_t rate = static_cast<uint32_t>(in_info.samplerate);
  const uint16_t channels = static_cast<uint16_t>(in_info.channels);
  check_declared_length(options);
  int64_t length = in_info.frames;  // shortened when the audio ends before its header says
  if (length <= 0) fail(kExitFailure, options.input + " holds no audio (its header declares no samples)");
  // An Ogg stream read from a pipe cannot tell its length until it ends.
  const bool length_known = length != SF_COUNT_MAX;

  const auto model = load_model(options, rate);
  // One hop of the model at this rate: the 10 ms frame a real-time host uses.
  uint64_t frame = 0;
  if (sdk::model_get_optimal_num_frames(model.get(), rate, &frame) != 0 || frame == 0) {
    fail(kExitFailure, "the model cannot run at " + std::to_string(rate) + " Hz");
  }

  sdk::Processor* raw_processor = nullptr;
  if (const int32_t status = sdk::processor_create(&raw_processor, model.get()); status != 0) {
    fail(kExitFailure, "cannot build the model's network: " + sdk_message(status));
  }
  std::unique_ptr<sdk::Processor, ProcessorRelease> processor(raw_processor);
  if (const int32_t status = sdk::processor_initialize(processor.get(), rate, channels, frame, false); status != 0) {
    fail(kExitFailure, options.input + ": " + sdk_message(status));
  }
  sdk::ProcessorContext* raw_context = nullptr;
  if (sdk::processor_context_create(&raw_context, processor.get()) != 0) fail(kExitFailure, "no processor context");
  std::unique_ptr<sdk::ProcessorContext, ContextRelease> context(raw_context);
  set_parameter(context.get(), sdk::ProcessorParameter::EnhancementLevel, options.level, "--level",
                "between 0 and 1");
  set_parameter(context.get(), sdk::ProcessorParameter::VoiceGain, options.voice_gain, "--voice-gain",
                "between 0.1 and 4");
  if (options.bypass) set_parameter(context.get(), sdk::ProcessorParameter::Bypass, 1.0f, "--bypass", "");

  // The detector costs a network run on every hop even when bypassed, so it
  // is switched on only when its result is wanted.
  std::unique_ptr<sdk::VadContext, VadRelease> vad;
  const bool vad_settings = options.vad_sensitivity || options.vad_hold || options.vad_min_speech;
  if (vad_settings && !options.vad_labels) fail(kExitUsage, "the --vad-* settings need --vad-labels FILE");
  if (options.vad_labels) {
    sdk::VadContext* raw_vad = nullptr;
    if (sdk::vad_context_create(&raw_vad, processor.get()) != 0) fail(kExitFailure, "no detector context");
    vad.reset(raw_vad);
    set_vad_parameter(vad.get(), sdk::VadParameter::Sensitivity, options.vad_sensitivity, "--vad-sensitivity",
                      "between 1 and 15");
    set_vad_parameter(vad.get(), sdk::VadParameter::SpeechHoldDuration, options.vad_hold, "--vad-hold",
                      "between 0 and 0.2 seconds");
    set_vad_parameter(vad.get(), sdk::VadParameter::MinimumSpeechDuration, options.vad_min_speech,
                      "--vad-min-speech", "between 0 and 1 seconds");
  }

  uint64_t delay = 0;
  if (sdk::processor_context_get_output_delay(context.get(), &delay) != 0) fail(kExitFailure, "no output delay");

  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = in_info.channels;
  out_info.format = output_format(options.output, in_info);
  if (!sf_format_check(&out_info)) {
    fail(kExitFailure, "cannot write " + options.output + ": the format does not take " +
                           std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz");
  }
  PendingFile pending(options.output);
  SoundFile output(sf_open(pending.path().c_str(), SFM_WRITE, &out_info));
  if (!output) fail(kExitFailure, "cannot write " + options.output + ": " + sf_strerror(nullptr));
  // Enhanced speech can exceed full scale; clip rather than wrap in integer formats.
  sf_command(output.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  Progress progress(!options.quiet && length_known && isatty(STDERR_FILENO) &&
                        double(length) / rate > kProgressMinSeconds,
                    uint64_t(length));
  SpeechSegments segments;

  // Stream: frame k of the processor's output holds input samples
  // [k*frame - delay, (k+1)*frame - delay). The first `delay` output samples
  // are dropped and zeros are fed after the end until `length` samples are out.
  std::vector<float> block(frame * channels);
  int64_t read_total = 0, produced = 0, written = 0;
  const auto started = std::chrono::steady_clock::now();
  while (written < length) {
    stop_if_interrupted(options.output);
    sf_count_t got = 0;
    if (read_total < length) {
      const sf_count_t wanted = std::min<int64_t>(int64_t(frame), length - read_total);
      got = std::max<sf_count_t>(0, sf_readf_float(input.get(), block.data(), wanted));
      read_total += got;
      // Stopped early by a decoder error (a cut-off FLAC or MP3) or by the end of the data.
      if (got < wanted) {
        const bool error = sf_error(input.get()) != SF_ERR_NO_ERROR;
        if (length_known || error) {
          report_truncation(options, "only " + std::to_string(read_total) + " of the " +
                                         (length_known ? std::to_string(length) : std::string("unknown number of")) +
                                         " frames its header declares could be read (" +
                                         (error ? sf_strerror(input.get()) : "the data ends") + ")");
        }
        length = read_total;
      }
    }
    std::fill(block.begin() + got * channels, block.end(), 0.0f);
    if (const int32_t status = sdk::processor_process_interleaved(processor.get(), block.data(), channels, frame);
        status != 0) {
      fail(kExitFailure, "processing failed: " + sdk_message(status));
    }
    const int64_t first = produced - int64_t(delay);  // aligned index of this block's first sample
    produced += int64_t(frame);
    if (vad) {
      bool speech = false;
      sdk::vad_context_is_speech_detected(vad.get(), &speech);
      segments.add(speech, first, first + int64_t(frame));
    }
    const int64_t skip = std::max<int64_t>(0, -first);
    const int64_t count = std::min<int64_t>(int64_t(frame) - skip, length - written);
    if (count > 0) {
      if (sf_writef_float(output.get(), block.data() + skip * channels, count) != count) {
        fail(kExitFailure, "cannot write " + options.output + ": " + sf_strerror(output.get()));
      }
      written += count;
    }
    progress.update(uint64_t(written));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double duration = double(length) / rate;
  progress.finish();

  if (sf_close(output.release()) != 0) fail(kExitFailure, "cannot write " + options.output);
  std::optional<PendingFile> labels;
  if (options.vad_labels) {
    segments.finish(length);
    labels.emplace(*options.vad_labels);
    segments.write(labels->path(), rate, *options.vad_labels);
  }
  stop_if_interrupted(options.output);
  pending.commit();
  if (labels) labels->commit();

  if (!options.quiet) {
    std::printf("%s: %.2f s of audio (%u Hz, %u ch) in %.2f s, real-time factor %.3f", options.output.c_str(),
                duration, rate, unsigned(channels), seconds, duration > 0 ? seconds / duration : 0.0);
    if (options.vad_labels) std::printf(", %zu speech segments in %s", segments.count(), options.vad_labels->c_str());
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  handle_interruptions();
  try {
    return run(parse_options(argc, argv));
  } catch (const Failure& failure) {
    std::fprintf(stderr, "corvane-enhance: %s\n", failure.message.c_str());
    if (failure.status == kExitUsage) std::fputs("Try 'corvane-enhance --help'.\n", stderr);
    return failure.status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane-enhance: internal error: %s\n", e.what());
    return kExitFailure;
  }
}
