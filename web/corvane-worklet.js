// The AudioWorkletProcessor 'corvane': enhances the audio of its input live.
//
// The worklet gets audio in quanta of 128 samples per channel. The library is
// configured for exactly that frame size and does the re-blocking into its
// 10 ms hops itself (its frame adaptation), which delays the output by
// hop - gcd(128, hop) samples on top of the model's own delay; the processor
// reports that figure when it is ready. Load it with createCorvaneNode
// (corvane-node.js), which hands it the module's bytes: a worklet cannot
// fetch.
//
// Messages to the main thread: {type: 'ready', latencySamples, latencySeconds, simd},
// {type: 'error', message}, and about every 100 ms {type: 'stats', speech,
// realTimeFactor} (processing time over the audio's duration, since the
// last report). Messages from it: {bypass: boolean}.
import createCorvaneModule from './dist/corvane-module.js';
import { Enhancer, loadCorvane, frameAdaptationLatency } from './corvane.js';

const now = () => (globalThis.performance?.now ? globalThis.performance.now() : Date.now());

class CorvaneProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions ?? {};
    this.channels = options.outputChannelCount?.[0] ?? o.channels ?? 1;
    this.bypass = Boolean(o.bypass);
    this.enhancer = null;
    this.failed = false;
    this.frame = null;
    this.speech = false;
    this.busyMs = 0;
    this.audioFrames = 0;
    this.port.onmessage = (event) => {
      if (typeof event.data?.bypass === 'boolean') this.bypass = event.data.bypass;
    };
    loadCorvane({ wasmBinary: o.wasmBinary, simd: o.simd, createModule: createCorvaneModule })
      .then((corvane) => {
        this.frameSize = 128;
        this.enhancer = new Enhancer(corvane, {
          sampleRate,
          channels: this.channels,
          frameSize: this.frameSize,
          model: o.model,
          vad: o.vad ?? {},
        });
        this.frame = new Float32Array(this.channels * this.frameSize);
        const latency = frameAdaptationLatency(sampleRate, this.frameSize);
        this.port.postMessage({ type: 'ready', latencySamples: latency, latencySeconds: latency / sampleRate, simd: corvane.simd });
      })
      .catch((error) => {
        this.failed = true;
        this.port.postMessage({ type: 'error', message: String(error?.message ?? error) });
      });
  }

  process(inputs, outputs) {
    const input = inputs[0] ?? [];
    const output = outputs[0];
    const n = output[0]?.length ?? 0;
    if (!this.enhancer || this.bypass || n !== this.frameSize) {
      // Until the module is ready, and when bypassed, the input goes through.
      for (let c = 0; c < output.length; ++c) {
        if (input[c] ?? input[0]) output[c].set(input[c] ?? input[0]);
        else output[c].fill(0);
      }
      return true;
    }
    const frame = this.frame;
    const channels = this.channels;
    for (let c = 0; c < channels; ++c) {
      const source = input[c] ?? input[0];
      for (let i = 0; i < n; ++i) frame[i * channels + c] = source ? source[i] : 0;
    }
    const start = now();
    try {
      this.speech = this.enhancer.processWithVad(frame);
    } catch (error) {
      this.port.postMessage({ type: 'error', message: String(error?.message ?? error) });
      this.enhancer.free();
      this.enhancer = null;
      this.failed = true;
      return true;
    }
    this.busyMs += now() - start;
    for (let c = 0; c < output.length; ++c) {
      const target = output[c];
      const from = Math.min(c, channels - 1);
      for (let i = 0; i < n; ++i) target[i] = frame[i * channels + from];
    }
    this.audioFrames += n;
    if (this.audioFrames >= sampleRate / 10) {
      const audioMs = (1000 * this.audioFrames) / sampleRate;
      this.port.postMessage({ type: 'stats', speech: this.speech, realTimeFactor: this.busyMs / audioMs });
      this.busyMs = 0;
      this.audioFrames = 0;
    }
    return true;
  }
}

registerProcessor('corvane', CorvaneProcessor);
