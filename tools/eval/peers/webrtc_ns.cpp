// WebRTC's noise suppressor (Debian's webrtc-audio-processing) over raw float
// files: only the noise suppressor of the audio processing module is enabled,
// every other stage stays off, and audio goes through in 10 ms frames.
//
// usage: webrtc_ns LEVEL RATE LIST
//   LEVEL: low | moderate | high | veryhigh (moderate is the module's default)
//   RATE: 8000, 16000, 32000 or 48000 (the module's native rates)
#include <memory>
#include <string>
#include <vector>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "common.h"

namespace {

// Maps the level name to the module's enum, then runs each job through a newly made audio
// processing module. main validates the level and rate and builds one module as a trial before it
// opens the list, so set-up problems end the run early. For each job it pads the samples to whole
// frames, lets ProcessStream overwrite them in place and writes back the original count. The level
// is set only when parse_level returns true, so main must check that before using it.
bool parse_level(const std::string& name, webrtc::NoiseSuppression::Level* level) {
  if (name == "low") *level = webrtc::NoiseSuppression::kLow;
  else if (name == "moderate") *level = webrtc::NoiseSuppression::kModerate;
  else if (name == "high") *level = webrtc::NoiseSuppression::kHigh;
  else if (name == "veryhigh") *level = webrtc::NoiseSuppression::kVeryHigh;
  else return false;
  return true;
}

// Returns null if creation or any setting fails. The checks short-circuit, so the first refused
// setting ends the configuration and the half-configured module is destroyed by its unique_ptr.
std::unique_ptr<webrtc::AudioProcessing> make_module(webrtc::NoiseSuppression::Level level) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (!apm) return nullptr;
  if (apm->high_pass_filter()->Enable(false) != 0 || apm->gain_control()->Enable(false) != 0 ||
      apm->echo_cancellation()->Enable(false) != 0 || apm->voice_detection()->Enable(false) != 0 ||
      apm->noise_suppression()->set_level(level) != 0 || apm->noise_suppression()->Enable(true) != 0)
    return nullptr;
  return apm;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s low|moderate|high|veryhigh RATE LIST\n", argv[0]);
    return 2;
  }
  webrtc::NoiseSuppression::Level level;
  const int rate = atoi(argv[2]);
  if (!parse_level(argv[1], &level)) {
    fprintf(stderr, "bad level %s\n", argv[1]);
    return 2;
  }
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
    printf("init-failed\tthe module runs at 8, 16, 32 or 48 kHz, not %d Hz\n", rate);
    return 3;
  }
  // The trial module is a temporary, destroyed at the end of this condition; no job ever uses it.
  if (!make_module(level)) {
    printf("init-failed\tcannot create the audio processing module\n");
    return 3;
  }
  FILE* list = fopen(argv[3], "r");
  if (!list) {
    printf("init-failed\tcannot open job list %s\n", argv[3]);
    return 3;
  }
  // Exact for the four accepted rates, from 80 samples at 8000 Hz to 480 at 48000 Hz.
  const size_t frame = static_cast<size_t>(rate / 100);
  const webrtc::StreamConfig config(rate, 1);
  char line[4096];
  char* out;
  float* samples;
  size_t count;
  while (peer_next_job(list, line, sizeof line, &out, &samples, &count)) {
    // Rounds the length up to a multiple of frame and fills the tail with zeros: 400 samples at
    // 16000 Hz give 559 / 160 = 3 frames, or 480 samples. An empty input gives an empty vector,
    // and the loop below does not run.
    std::vector<float> padded((count + frame - 1) / frame * frame, 0.0f);
    std::copy(samples, samples + count, padded.begin());
    free(samples);
    // A new module per job keeps the noise estimate of one file from carrying over into the next,
    // and building it here keeps set-up out of the timing.
    auto apm = make_module(level);
    bool failed = false;
    const double start = peer_now();
    for (size_t i = 0; i < padded.size() && !failed; i += frame) {
      float* channel = padded.data() + i;
      // Source and destination are the same channel pointer, so the result replaces the input
      // frame.
      failed = apm->ProcessStream(&channel, config, config, &channel) != webrtc::AudioProcessing::kNoError;
    }
    const double seconds = peer_now() - start;
    if (failed) printf("fail\t%s\tProcessStream refused a frame\n", out);
    else if (peer_write_floats(out, padded.data(), count) != 0) printf("fail\t%s\tcannot write\n", out);
    else printf("ok\t%s\t%.6f\n", out, seconds);
    fflush(stdout);
  }
  fclose(list);
  return 0;
}
