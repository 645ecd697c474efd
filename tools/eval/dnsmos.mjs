// DNSMOS P.835 scores (SIG, BAK, OVRL) of 16 kHz raw float32 mono files, with
// the sig_bak_ovr.onnx model run by onnxruntime-node.
//
// usage: node dnsmos.mjs MODEL.onnx LIST
// LIST: one raw float32 16 kHz file per line. Prints one line per file:
//   path<TAB>SIG<TAB>BAK<TAB>OVRL      or      path<TAB>error<TAB>reason
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const RATE = 16000;
const WINDOW = 144160; // 9.01 s
const HOP = RATE;

// Raw model outputs to published scores: a second-order polynomial each.
const mapSig = (x) => -0.08397278 * x * x + 1.22083953 * x + 0.0052439;
const mapBak = (x) => -0.13166888 * x * x + 1.60915514 * x - 0.39604546;
const mapOvrl = (x) => -0.06766283 * x * x + 1.11546468 * x + 0.04602535;

// A clip shorter than one window is repeated end to end until it is one
// window long; windows then start every second while they fit.
export function windowsOf(samples) {
  let audio = samples;
  if (audio.length < WINDOW) {
    const tiled = new Float32Array(Math.ceil(WINDOW / Math.max(1, audio.length)) * Math.max(1, audio.length));
    for (let off = 0; off < tiled.length; off += audio.length) tiled.set(audio.subarray(0, Math.min(audio.length, tiled.length - off)), off);
    audio = tiled;
  }
  const count = Math.floor(audio.length / HOP - WINDOW / HOP) + 1;
  const windows = [];
  for (let i = 0; i < count; ++i) {
    const start = i * HOP;
    if (start + WINDOW > audio.length) break;
    windows.push(audio.subarray(start, start + WINDOW));
  }
  return windows;
}

async function main() {
  const [modelPath, listPath] = process.argv.slice(2);
  if (!listPath) {
    console.error('usage: node dnsmos.mjs sig_bak_ovr.onnx LIST');
    process.exit(2);
  }
  const ort = require('onnxruntime-node');
  const session = await ort.InferenceSession.create(modelPath, { intraOpNumThreads: 1, interOpNumThreads: 1 });
  const inputName = session.inputNames[0];
  const files = fs.readFileSync(listPath, 'utf8').split('\n').filter((l) => l.length > 0);
  for (const file of files) {
    let samples;
    try {
      const bytes = fs.readFileSync(file);
      samples = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    } catch (err) {
      console.log(`${file}\terror\tcannot read`);
      continue;
    }
    if (samples.length === 0) {
      console.log(`${file}\terror\tempty`);
      continue;
    }
    let sig = 0, bak = 0, ovrl = 0;
    const windows = windowsOf(samples);
    for (const window of windows) {
      const feeds = { [inputName]: new ort.Tensor('float32', Float32Array.from(window), [1, WINDOW]) };
      const result = await session.run(feeds);
      const raw = result[session.outputNames[0]].data;
      sig += mapSig(raw[0]);
      bak += mapBak(raw[1]);
      ovrl += mapOvrl(raw[2]);
    }
    const n = windows.length;
    console.log(`${file}\t${(sig / n).toFixed(4)}\t${(bak / n).toFixed(4)}\t${(ovrl / n).toFixed(4)}`);
  }
}

main();
