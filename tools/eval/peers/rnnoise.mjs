// RNNoise (the WebAssembly build published on the npm registry) over raw
// float files at 48 kHz, in its native 480-sample frames. RNNoise expects
// samples on the 16-bit scale, so they are scaled by 32768 on the way in and
// back on the way out.
//
// usage: node rnnoise.mjs RATE LIST   (RATE must be 48000)
// Prints the same job lines as the C drivers (see common.h).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FRAME = 480;
const here = path.dirname(fileURLToPath(import.meta.url));

async function loadModule() {
  // The package ships ES module sources without declaring itself a module
  // package, so Node would read them as CommonJS; a copy with the .mjs
  // extension is imported instead.
  const source = path.join(here, '..', 'node_modules', '@jitsi', 'rnnoise-wasm', 'dist', 'rnnoise-sync.js');
  const copy = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'rnnoise-')), 'rnnoise-sync.mjs');
  fs.copyFileSync(source, copy);
  try {
    const factory = (await import(copy)).default;
    return await factory();
  } finally {
    fs.rmSync(path.dirname(copy), { recursive: true, force: true });
  }
}

async function main() {
  const [rateArg, listPath] = process.argv.slice(2);
  if (!listPath) {
    console.error('usage: node rnnoise.mjs 48000 LIST');
    process.exit(2);
  }
  if (Number(rateArg) !== 48000) {
    console.log(`init-failed\tRNNoise runs at 48000 Hz only, not ${rateArg}`);
    process.exit(3);
  }
  let wasm;
  try {
    wasm = await loadModule();
  } catch (err) {
    console.log(`init-failed\tcannot load the RNNoise WebAssembly module: ${err.message}`);
    process.exit(3);
  }
  const pointer = wasm._malloc(FRAME * 4);
  const jobs = fs.readFileSync(listPath, 'utf8').split('\n').filter((l) => l.includes('\t'));
  for (const job of jobs) {
    const [input, output] = job.split('\t');
    let samples;
    try {
      const bytes = fs.readFileSync(input);
      samples = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    } catch (err) {
      console.log(`fail\t${output}\tcannot read ${input}`);
      continue;
    }
    const frames = Math.ceil(samples.length / FRAME);
    const padded = new Float32Array(frames * FRAME);
    padded.set(samples);
    const state = wasm._rnnoise_create(0);
    const start = process.hrtime.bigint();
    for (let i = 0; i < frames; ++i) {
      // The heap view is taken per frame: a grown memory detaches old views.
      const heap = new Float32Array(wasm.HEAPF32.buffer, pointer, FRAME);
      const block = padded.subarray(i * FRAME, (i + 1) * FRAME);
      for (let n = 0; n < FRAME; ++n) heap[n] = block[n] * 32768;
      wasm._rnnoise_process_frame(state, pointer, pointer);
      for (let n = 0; n < FRAME; ++n) block[n] = heap[n] / 32768;
    }
    const seconds = Number(process.hrtime.bigint() - start) * 1e-9;
    wasm._rnnoise_destroy(state);
    fs.writeFileSync(output, Buffer.from(padded.buffer, 0, samples.length * 4));
    console.log(`ok\t${output}\t${seconds.toFixed(6)}`);
  }
  wasm._free(pointer);
}

main();
