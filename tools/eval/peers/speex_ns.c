/* SpeexDSP's preprocessor with only its denoiser on (its defaults otherwise:
 * no gain control, no dereverberation), in 10 ms frames at any rate. The
 * preprocessor works on 16-bit samples, so floats are scaled and clipped to
 * that range on the way in and scaled back on the way out.
 *
 * usage: speex_ns RATE LIST */
#include <math.h>
#include <speex/speex_preprocess.h>

#include "common.h"

static spx_int16_t to_pcm(float x) {
  float scaled = roundf(x * 32768.0f);
  if (scaled > 32767.0f) scaled = 32767.0f;
  if (scaled < -32768.0f) scaled = -32768.0f;
  return (spx_int16_t)scaled;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RATE LIST\n", argv[0]);
    return 2;
  }
  const int rate = atoi(argv[1]);
  const int frame = (rate + 50) / 100;
  if (rate < 1000) {
    fprintf(stderr, "bad rate\n");
    return 2;
  }
  SpeexPreprocessState* probe = speex_preprocess_state_init(frame, rate);
  if (!probe) {
    printf("init-failed\tspeex_preprocess_state_init refused %d samples at %d Hz\n", frame, rate);
    return 3;
  }
  speex_preprocess_state_destroy(probe);
  FILE* list = fopen(argv[2], "r");
  if (!list) {
    printf("init-failed\tcannot open job list %s\n", argv[2]);
    return 3;
  }
  spx_int16_t* pcm = (spx_int16_t*)malloc(sizeof(spx_int16_t) * (size_t)frame);
  char line[4096];
  char* out;
  float* samples;
  size_t count;
  while (peer_next_job(list, line, sizeof line, &out, &samples, &count)) {
    const size_t frames = (count + (size_t)frame - 1) / (size_t)frame;
    float* padded = (float*)calloc(frames * (size_t)frame + 1, sizeof(float));
    memcpy(padded, samples, count * sizeof(float));
    free(samples);
    SpeexPreprocessState* state = speex_preprocess_state_init(frame, rate);
    int on = 1, off = 0;
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_VAD, &off);
    const double start = peer_now();
    for (size_t i = 0; i < frames; ++i) {
      float* block = padded + i * (size_t)frame;
      for (int n = 0; n < frame; ++n) pcm[n] = to_pcm(block[n]);
      speex_preprocess_run(state, pcm);
      for (int n = 0; n < frame; ++n) block[n] = (float)pcm[n] / 32768.0f;
    }
    const double seconds = peer_now() - start;
    speex_preprocess_state_destroy(state);
    if (peer_write_floats(out, padded, count) != 0) printf("fail\t%s\tcannot write\n", out);
    else printf("ok\t%s\t%.6f\n", out, seconds);
    fflush(stdout);
    free(padded);
  }
  free(pcm);
  fclose(list);
  return 0;
}
