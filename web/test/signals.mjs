// Test and benchmark signals: written in Node, fetched by the pages.
import fs from 'node:fs';

export const RATE = 48000;

// A gliding harmonic source with syllable-like bursts plus noise, about 5 dB
// SNR, from a fixed seed.
export function noisySpeechLike(seconds, seed) {
  const n = Math.round(seconds * RATE);
  const x = new Float32Array(n);
  let state = seed >>> 0;
  const random = () => ((state = (Math.imul(state, 1664525) + 1013904223) >>> 0) / 2 ** 32) * 2 - 1;
  let phase = 0;
  for (let i = 0; i < n; ++i) {
    const t = i / RATE;
    const f0 = 120 + 40 * Math.sin(2 * Math.PI * 0.7 * t);
    phase += (2 * Math.PI * f0) / RATE;
    const envelope = Math.max(0, Math.sin(2 * Math.PI * 2.5 * t)) ** 2;
    let voiced = 0;
    for (let h = 1; h <= 12; ++h) voiced += Math.sin(h * phase) / h;
    x[i] = 0.25 * envelope * voiced + 0.08 * random();
  }
  return x;
}

export function writeWav16(file, samples, rate = RATE) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), 2 * i));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
}
