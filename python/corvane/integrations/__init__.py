"""Corvane in voice-agent frameworks, each an optional extra:

- `corvane.integrations.pipecat.CorvaneFilter` (`pip install "corvane[pipecat]"`),
  a Pipecat audio filter for a transport's `audio_in_filter`;
- `corvane.integrations.livekit.CorvaneFrameProcessor` (`pip install "corvane[livekit]"`),
  a LiveKit frame processor over `rtc.AudioFrame`, for an `AudioStream`'s or an
  agent session's `noise_cancellation`.

Both take int16 PCM at the host's rate in blocks of any size and return as
many samples, `latency` samples per channel later (30 ms, plus less than 10 ms
when blocks are not whole 10 ms frames).
"""
