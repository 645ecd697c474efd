// Real-time factor of WrenS in Chromium's WebAssembly, with and without
// SIMD128, against the native library (corvane-enhance) and RNNoise's
// WebAssembly build (npm @jitsi/rnnoise-wasm, installed by tools/eval) on the
// same 10 ms frames. A benchmark, never run in CI; pause the training campaign
// first (tools/train/campaign pause).
//
//   node web/test/bench.mjs [SECONDS] [REPEATS]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { RATE, noisySpeechLike, writeWav16 } from './signals.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const seconds = Number(process.argv[2] ?? 20);
const repeats = Number(process.argv[3] ?? 3);
fs.mkdirSync(path.join(root, 'build'), { recursive: true });
const work = fs.mkdtempSync(path.join(root, 'build', 'web-bench-'));
const x = noisySpeechLike(seconds, 11);
fs.writeFileSync(path.join(work, 'input.f32'), Buffer.from(x.buffer));
writeWav16(path.join(work, 'input.wav'), x);

// Native: the command-line enhancer's own summary line, best of the repeats.
const enhanceTool = path.join(root, 'build/release/tools/corvane-enhance');
let native = Infinity;
for (let r = 0; r < repeats; ++r) {
  const run = spawnSync(enhanceTool, [path.join(work, 'input.wav'), path.join(work, 'out.wav'), '--model', 'wren-s'], {
    encoding: 'utf8',
  });
  const out = `${run.stdout}${run.stderr}`;
  const match = /real-time factor ([0-9.]+)/.exec(out);
  if (!match) throw new Error(`no real-time factor in: ${out}`);
  native = Math.min(native, Number(match[1]));
}

const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const server = spawn('/usr/bin/python3', ['-m', 'http.server', String(port), '--bind', '127.0.0.1'], { cwd: root, stdio: 'ignore' });
await new Promise((r) => setTimeout(r, 800));
const browser = await puppeteer.launch({
  executablePath: process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-bench-'))}`,
  ],
});
try {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${port}/web/test/harness.html`);
  await page.waitForFunction('window.harnessReady === true');
  const result = await page.evaluate(
    async ({ inputUrl, rnnoiseUrl, repeats }) => {
      const x = new Float32Array(await (await fetch(inputUrl)).arrayBuffer());
      const HOP = 480;
      const frames = Math.floor(x.length / HOP);
      const audioMs = (1000 * frames * HOP) / 48000;
      const best = async (run) => {
        let fastest = Infinity;
        for (let r = 0; r < repeats; ++r) fastest = Math.min(fastest, await run());
        return fastest / audioMs;
      };
      const out = {};
      for (const simd of [true, false]) {
        const lib = await window.corvane.loadCorvane({ simd });
        out[simd ? 'simd' : 'nosimd'] = await best(async () => {
          const enhancer = new window.corvane.Enhancer(lib, { sampleRate: 48000 });
          const frame = new Float32Array(HOP);
          // One second first: the model is loaded and the engine's optimising
          // compiler has taken over before the clock starts.
          for (let i = 0; i < 100; ++i) enhancer.process(frame.fill(0));
          const t0 = performance.now();
          for (let i = 0; i < frames; ++i) {
            frame.set(x.subarray(i * HOP, (i + 1) * HOP));
            enhancer.process(frame);
          }
          const ms = performance.now() - t0;
          enhancer.free();
          return ms;
        });
      }
      const factory = (await import(rnnoiseUrl)).default;
      const rnnoise = await factory();
      const pointer = rnnoise._malloc(HOP * 4);
      out.rnnoise = await best(async () => {
        const state = rnnoise._rnnoise_create(0);
        for (let i = 0; i < 100; ++i) rnnoise._rnnoise_process_frame(state, pointer, pointer);
        const t0 = performance.now();
        for (let i = 0; i < frames; ++i) {
          const heap = new Float32Array(rnnoise.HEAPF32.buffer, pointer, HOP);
          const block = x.subarray(i * HOP, (i + 1) * HOP);
          for (let n = 0; n < HOP; ++n) heap[n] = block[n] * 32768;
          rnnoise._rnnoise_process_frame(state, pointer, pointer);
          for (let n = 0; n < HOP; ++n) heap[n] /= 32768;
        }
        const ms = performance.now() - t0;
        rnnoise._rnnoise_destroy(state);
        return ms;
      });
      return out;
    },
    {
      inputUrl: '/' + path.relative(root, path.join(work, 'input.f32')),
      rnnoiseUrl: '/tools/eval/node_modules/@jitsi/rnnoise-wasm/dist/rnnoise-sync.js',
      repeats,
    },
  );
  const chromeVersion = await browser.version();
  console.log(`${seconds} s of 48 kHz mono in 10 ms frames, best of ${repeats}; ${chromeVersion}`);
  console.log('real-time factor (processing time / audio time):');
  console.log(`  WrenS native (corvane-enhance)      ${native.toFixed(4)}`);
  console.log(`  WrenS WebAssembly SIMD128           ${result.simd.toFixed(4)}`);
  console.log(`  WrenS WebAssembly without SIMD      ${result.nosimd.toFixed(4)}`);
  console.log(`  RNNoise WebAssembly (npm)           ${result.rnnoise.toFixed(4)}`);
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
