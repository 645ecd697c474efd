// A server's loop over many calls with the lockstep interface: every 10 ms
// tick it hands one frame of each call in progress to one
// corvane_lockstep_process call. Calls end and new ones take their slots
// while the others run on.
//
//   lockstep_server [CALLS [CAPACITY]]     (default 12 calls, 8 at a time)
//
// The calls here are synthetic (a tone in noise, 1 to 3 seconds, 48 kHz
// mono); a real server reads its network streams instead. Built against the
// static archives (CMake target cvn_lockstep); linking libcorvane_lockstep.so
// needs no change to the code.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "corvane_lockstep.h"

namespace {

struct Call {
  int id = 0;
  uint32_t slot = 0;
  uint64_t frames_left = 0;
  uint64_t frames_done = 0;
  uint64_t speech_frames = 0;
  std::vector<float> frame;
  std::mt19937 rng;
};

void fill(Call& call) {
  std::normal_distribution<float> noise(0.0f, 0.03f);
  for (size_t i = 0; i < call.frame.size(); ++i) {
    const double t = double(call.frames_done * call.frame.size() + i) / 48000.0;
    call.frame[i] = float(0.2 * std::sin(2 * M_PI * (200 + 20 * call.id) * t)) + noise(call.rng);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int total_calls = argc > 1 ? std::atoi(argv[1]) : 12;
  const uint32_t capacity = argc > 2 ? uint32_t(std::atoi(argv[2])) : 8;
  CorvaneLockstep* lockstep = nullptr;
  int32_t status = corvane_lockstep_create(&lockstep, CORVANE_LOCKSTEP_WREN_S, capacity);
  if (status != CORVANE_LOCKSTEP_OK) {
    std::fprintf(stderr, "cannot create the lockstep processor: status %d\n", status);
    return 1;
  }
  std::deque<int> waiting;
  for (int id = 0; id < total_calls; ++id) waiting.push_back(id);
  std::vector<Call> in_progress;
  std::vector<float*> frames(capacity, nullptr);
  std::vector<uint8_t> speech(capacity, 0);
  uint64_t ticks = 0;
  while (!waiting.empty() || !in_progress.empty()) {
    // New calls take the free slots.
    while (!waiting.empty() && in_progress.size() < capacity) {
      Call call;
      call.id = waiting.front();
      waiting.pop_front();
      const CorvaneLockstepStream stream = {48000, 1, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};  // defaults
      status = corvane_lockstep_open(lockstep, &stream, &call.slot);
      if (status != CORVANE_LOCKSTEP_OK) {
        std::fprintf(stderr, "cannot open a stream: status %d\n", status);
        return 1;
      }
      call.frame.resize(corvane_lockstep_frame_length(lockstep, call.slot));
      call.frames_left = 100 + 100 * uint64_t(call.id % 3);  // 1 to 3 seconds
      call.rng.seed(call.id);
      in_progress.push_back(std::move(call));
    }
    for (Call& call : in_progress) {
      fill(call);
      frames[call.slot] = call.frame.data();
    }
    status = corvane_lockstep_process(lockstep, frames.data(), speech.data());
    if (status != CORVANE_LOCKSTEP_OK) {
      std::fprintf(stderr, "processing failed: status %d\n", status);
      return 1;
    }
    ++ticks;
    // A real server sends call.frame on here. Finished calls free their slots.
    for (size_t i = 0; i < in_progress.size();) {
      Call& call = in_progress[i];
      call.speech_frames += speech[call.slot];
      ++call.frames_done;
      if (--call.frames_left > 0) {
        ++i;
        continue;
      }
      std::printf("call %2d: %3.1f s in slot %u, speech in %llu of %llu frames, output %llu samples late\n", call.id,
                  double(call.frames_done) / 100.0, call.slot, (unsigned long long)call.speech_frames,
                  (unsigned long long)call.frames_done,
                  (unsigned long long)corvane_lockstep_output_delay(lockstep, call.slot));
      corvane_lockstep_close(lockstep, call.slot);
      frames[call.slot] = nullptr;
      in_progress.erase(in_progress.begin() + long(i));
    }
  }
  std::printf("%d calls in %llu ticks of 10 ms, up to %u at a time\n", total_calls, (unsigned long long)ticks,
              capacity);
  corvane_lockstep_destroy(lockstep);
  return 0;
}
