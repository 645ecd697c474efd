// The demo page: a live chain through the AudioWorklet and an offline
// enhancement of a file with the Enhancer class.
import { loadCorvane, Enhancer, simdSupported } from '../corvane.js';
import { createCorvaneNode } from '../corvane-node.js';

const $ = (id) => document.getElementById(id);
const RATE = 48000; // WrenS runs at 48 kHz; files are decoded to it
const HOP = RATE / 100;
// What the exported interface does not report: the model's look-ahead (two
// hops) plus one hop of frames of one hop. Cut off so output lines up with input.
const OUTPUT_DELAY = 3 * HOP;

$('variant').textContent = simdSupported() ? 'WebAssembly SIMD128' : 'WebAssembly without SIMD';
const corvanePromise = loadCorvane();

// ---- Live -------------------------------------------------------------------

let live = null;

$('start-mic').addEventListener('click', async () => {
  $('live-error').textContent = '';
  try {
    const context = new AudioContext({ latencyHint: 'interactive' });
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, channelCount: 1 },
    });
    const node = await createCorvaneNode(context, {
      channels: 1,
      bypass: $('bypass').checked,
      onStats: ({ speech, realTimeFactor }) => {
        $('speech-indicator').classList.toggle('on', speech);
        $('speech-label').textContent = speech ? 'speech' : 'no speech';
        $('live-rtf').textContent = realTimeFactor.toFixed(3);
      },
    });
    const { latencySamples, latencySeconds } = await node.ready;
    $('live-latency').textContent = `${latencySamples} samples (${(1000 * latencySeconds).toFixed(2)} ms at ${context.sampleRate} Hz)`;
    const source = context.createMediaStreamSource(stream);
    source.connect(node).connect(context.destination);
    await context.resume();
    live = { context, stream, node };
    $('start-mic').disabled = true;
    $('stop-mic').disabled = false;
  } catch (error) {
    $('live-error').textContent = `Could not start: ${error.message ?? error}`;
  }
});

$('stop-mic').addEventListener('click', async () => {
  if (!live) return;
  live.stream.getTracks().forEach((t) => t.stop());
  await live.context.close();
  live = null;
  $('start-mic').disabled = false;
  $('stop-mic').disabled = true;
  $('speech-indicator').classList.remove('on');
});

$('bypass').addEventListener('change', () => live?.node.setBypass($('bypass').checked));

// ---- Offline ----------------------------------------------------------------

$('file').addEventListener('change', async () => {
  const file = $('file').files[0];
  if (!file) return;
  $('download').classList.add('hidden');
  try {
    $('status').textContent = `Decoding ${file.name}…`;
    const decoder = new OfflineAudioContext(1, 1, RATE);
    const audio = await decoder.decodeAudioData(await file.arrayBuffer());
    const mono = mixDown(audio);
    drawSpectrogram($('spectrogram-in'), mono);
    $('status').textContent = `Enhancing ${(mono.length / RATE).toFixed(1)} s…`;
    const { output, busyMs } = await enhance(mono);
    const hops = Math.ceil(mono.length / HOP);
    $('hop-ms').textContent = (busyMs / hops).toFixed(3);
    $('offline-rtf').textContent = (busyMs / (1000 * mono.length / RATE)).toFixed(3);
    drawSpectrogram($('spectrogram-out'), output);
    const url = URL.createObjectURL(new Blob([wav(output, RATE)], { type: 'audio/wav' }));
    $('download').href = url;
    $('download').download = file.name.replace(/\.[^.]*$/, '') + '-enhanced.wav';
    $('download').classList.remove('hidden');
    $('status').textContent = `Done: ${file.name}, ${(mono.length / RATE).toFixed(1)} s at ${RATE} Hz.`;
    document.body.dataset.offline = 'done';
  } catch (error) {
    $('status').textContent = `Failed: ${error.message ?? error}`;
    document.body.dataset.offline = 'failed';
  }
});

function mixDown(audio) {
  const out = new Float32Array(audio.length);
  for (let c = 0; c < audio.numberOfChannels; ++c) {
    const data = audio.getChannelData(c);
    for (let i = 0; i < out.length; ++i) out[i] += data[i] / audio.numberOfChannels;
  }
  return out;
}

// Frames of 10 ms through the library, zeros after the end, the delay cut
// off; yields to the page every few hundred hops.
async function enhance(x) {
  const corvane = await corvanePromise;
  const enhancer = new Enhancer(corvane, { sampleRate: RATE, channels: 1 });
  const total = x.length + OUTPUT_DELAY;
  const padded = new Float32Array(Math.ceil(total / HOP) * HOP);
  padded.set(x);
  const frame = new Float32Array(HOP);
  let busyMs = 0;
  try {
    for (let start = 0; start < padded.length; start += HOP) {
      frame.set(padded.subarray(start, start + HOP));
      const t0 = performance.now();
      enhancer.process(frame);
      busyMs += performance.now() - t0;
      padded.set(frame, start);
      if ((start / HOP) % 400 === 399) await new Promise((r) => setTimeout(r, 0));
    }
  } finally {
    enhancer.free();
  }
  return { output: padded.slice(OUTPUT_DELAY, OUTPUT_DELAY + x.length), busyMs };
}

function wav(samples, rate) {
  const bytes = new ArrayBuffer(44 + samples.length * 2);
  const v = new DataView(bytes);
  const text = (at, s) => [...s].forEach((ch, i) => v.setUint8(at + i, ch.charCodeAt(0)));
  text(0, 'RIFF');
  v.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVEfmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, samples.length * 2, true);
  samples.forEach((s, i) => v.setInt16(44 + 2 * i, Math.max(-1, Math.min(1, s)) * 32767, true));
  return bytes;
}

// ---- Spectrograms -----------------------------------------------------------

const FFT_SIZE = 1024;

function fftMagnitudes(frame) {
  // Iterative radix-2 FFT of a real frame, magnitudes of bins 0..N/2.
  const n = frame.length;
  const re = Float64Array.from(frame);
  const im = new Float64Array(n);
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) [re[i], re[j]] = [re[j], re[i]];
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(angle * k), wi = Math.sin(angle * k);
        const a = i + k, b = a + len / 2;
        const tr = re[b] * wr - im[b] * wi, ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
      }
    }
  }
  const mags = new Float32Array(n / 2 + 1);
  for (let k = 0; k <= n / 2; ++k) mags[k] = Math.hypot(re[k], im[k]);
  return mags;
}

// Log-magnitude spectrogram, 0 to 12 kHz, -100 to -20 dBFS mapped onto a
// dark-to-yellow scale.
function drawSpectrogram(canvas, x) {
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  const image = g.createImageData(width, height);
  const window = Float32Array.from({ length: FFT_SIZE }, (_, i) => 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / FFT_SIZE));
  const maxBin = Math.floor((12000 / RATE) * FFT_SIZE);
  const frame = new Float32Array(FFT_SIZE);
  for (let column = 0; column < width; ++column) {
    const start = Math.floor((column / width) * Math.max(0, x.length - FFT_SIZE));
    for (let i = 0; i < FFT_SIZE; ++i) frame[i] = (x[start + i] ?? 0) * window[i];
    const mags = fftMagnitudes(frame);
    for (let row = 0; row < height; ++row) {
      const bin = Math.floor(((height - 1 - row) / height) * maxBin);
      const db = 20 * Math.log10(mags[bin] / (FFT_SIZE / 4) + 1e-12);
      const t = Math.max(0, Math.min(1, (db + 100) / 80));
      const at = 4 * (row * width + column);
      image.data[at] = Math.round(255 * Math.min(1, 1.6 * t));
      image.data[at + 1] = Math.round(255 * t * t);
      image.data[at + 2] = Math.round(255 * Math.max(0, 0.6 - Math.abs(t - 0.35)) * 1.4);
      image.data[at + 3] = 255;
    }
  }
  g.putImageData(image, 0, 0);
}
