/*
 * Corvane lockstep: many streams of one embedded model enhanced together.
 *
 * Every call to corvane_lockstep_process takes one 10 ms frame of every open
 * stream and runs all of them through the network in one pass, so each
 * weight is read once per hop for all streams instead of once per stream:
 * a server enhancing many calls at once, or a batch job enhancing many
 * files, gets more streams per core. Each stream keeps its own state and
 * comes out as it would from an Enhancer of its own fed 10 ms frames.
 *
 * This interface is not part of libcorvane.so. Link the static archives of a
 * build (CMake target cvn_lockstep) or the separate object
 * libcorvane_lockstep.so, which exports these functions and nothing else.
 *
 * A handle is used by one thread at a time; processing allocates nothing.
 * Every function returns a status: 0 on success, else one of the codes below.
 */
#ifndef CORVANE_LOCKSTEP_H
#define CORVANE_LOCKSTEP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CorvaneLockstep CorvaneLockstep;

/* The embedded models, numbered as EnhancerModel in corvane.h. */
enum {
  CORVANE_LOCKSTEP_PLOVER_L = 1, /* large model for 16 kHz audio */
  CORVANE_LOCKSTEP_WREN_S = 2,   /* small model for 48 kHz audio */
  CORVANE_LOCKSTEP_WREN_L = 3    /* large model for 48 kHz audio */
};

/* Status codes. */
enum {
  CORVANE_LOCKSTEP_OK = 0,
  CORVANE_LOCKSTEP_NULL_POINTER = 1,
  CORVANE_LOCKSTEP_OUT_OF_RANGE = 2,      /* capacity, a stream setting, slot or model number */
  CORVANE_LOCKSTEP_UNSUPPORTED = 4,       /* sample rate outside 8000..192000 Hz, 0 or more than 16 channels */
  CORVANE_LOCKSTEP_FULL = 5,              /* every slot is taken */
  CORVANE_LOCKSTEP_INTERNAL = 7,          /* the handle refuses further processing */
  CORVANE_LOCKSTEP_MODEL_INVALID = 100    /* the model cannot run in lockstep (no network) */
};

/* Up to `capacity` (1..64) streams of one embedded model. Each handle keeps
   its own copy of the model's weights in the layout its products read (up to
   5 MB for wren-s, 19 MB for the large models), made here, never while
   processing. */
int32_t corvane_lockstep_create(CorvaneLockstep** out, int32_t model, uint32_t capacity);
void corvane_lockstep_destroy(CorvaneLockstep* lockstep);

/* What one stream is. A negative value asks for the default. */
typedef struct CorvaneLockstepStream {
  uint32_t sample_rate;           /* 8000..192000 Hz */
  uint16_t channels;              /* 1..16, interleaved */
  float level;                    /* enhancement level 0..1; default: the model's own */
  float voice_gain;               /* 0.1..4; default 1 (the voice as it is) */
  float speech_hold_duration;     /* seconds the detector holds speech, 0..0.2; default 0.05 */
  float sensitivity;              /* 1..15 (threshold 10^-sensitivity); default 6 */
  float minimum_speech_duration;  /* seconds, 0..1; default 0 */
} CorvaneLockstepStream;

/* Opens a stream in the lowest free slot, written to *slot (slots are stable
 * numbers below the capacity). The stream's frames are
 * corvane_lockstep_frame_length samples per channel, interleaved. */
int32_t corvane_lockstep_open(CorvaneLockstep* lockstep, const CorvaneLockstepStream* stream, uint32_t* slot);
/* The stream leaves; the others carry on undisturbed. */
int32_t corvane_lockstep_close(CorvaneLockstep* lockstep, uint32_t slot);

/* Samples per channel of one frame (10 ms at the stream's rate), and samples
 * by which its output trails its input; 0 for a slot that is not open. */
uint64_t corvane_lockstep_frame_length(const CorvaneLockstep* lockstep, uint32_t slot);
uint64_t corvane_lockstep_output_delay(const CorvaneLockstep* lockstep, uint32_t slot);

/* frames[s] points at one frame of every open slot s, enhanced in place; the
 * entries of slots that are not open are not read. speech, when not null,
 * has an entry per slot and gets 1 where the frame holds speech, else 0. */
int32_t corvane_lockstep_process(CorvaneLockstep* lockstep, float* const* frames, uint8_t* speech);

/* `hops` frames of every open slot at once, one after the other: frames[s]
 * points at hops consecutive frames of slot s, processed in order as `hops`
 * calls of corvane_lockstep_process would; speech, when not null, has hops
 * rows of one entry per slot (row i for the i-th frames). Stops at the first
 * failure. */
int32_t corvane_lockstep_process_hops(CorvaneLockstep* lockstep, float* const* frames, uint32_t hops,
                                      uint8_t* speech);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LOCKSTEP_H */
