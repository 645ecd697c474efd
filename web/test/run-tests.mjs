// Browser tests of the web package in Debian's headless Chromium, driven by
// puppeteer-core. Needs the WebAssembly module (scripts/build-wasm.sh) and a
// native build of the library for the reference answers:
//
//   CORVANE_LIBRARY=build/release/src/bindings/libcorvane.so node web/test/run-tests.mjs
//
// The pages are served by `python3 -m http.server` from the repository root,
// as a user serves the demo.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { RATE, noisySpeechLike, writeWav16 } from './signals.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const python = '/usr/bin/python3';
const chromium = process.env.CORVANE_CHROMIUM ?? '/usr/bin/chromium';
const library = path.resolve(root, process.env.CORVANE_LIBRARY ?? 'build/release/src/bindings/libcorvane.so');
const PARITY = 1e-4; // relative RMS, the engine's parity tolerance
const HOP = RATE / 100;
const QUANTUM = 128;
const LATENCY = HOP - 32; // hop - gcd(128, 480)

// Files the pages fetch, below the served root.
fs.mkdirSync(path.join(root, 'build'), { recursive: true });
const work = fs.mkdtempSync(path.join(root, 'build', 'web-test-'));
const served = (file) => '/' + path.relative(root, file);

function native(...args) {
  return execFileSync(python, [path.join(here, 'native_reference.py'), ...args], {
    env: { ...process.env, CORVANE_LIBRARY: library, PYTHONPATH: path.join(root, 'python') },
    encoding: 'utf8',
  });
}

async function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const chromeFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required',
];

async function launch(extraFlags = []) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: [...chromeFlags, `--user-data-dir=${userDataDir}`, ...extraFlags],
  });
  browser.userDataDir = userDataDir;
  return browser;
}

async function openPage(browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.errors = errors;
  await page.goto(url, { waitUntil: 'load' });
  return page;
}

let server;
let baseUrl;
let browser;
let harness;
const input = noisySpeechLike(2, 7);
const files = {};

before(async () => {
  for (const f of ['corvane-module.js', 'corvane-simd.wasm']) {
    assert.ok(fs.existsSync(path.join(root, 'web/dist', f)), `web/dist/${f} missing: run scripts/build-wasm.sh first`);
  }
  files.input = path.join(work, 'input.f32');
  fs.writeFileSync(files.input, Buffer.from(input.buffer));
  files.wav = path.join(work, 'input.wav');
  writeWav16(files.wav, input);
  // The native library at 10 ms frames, and as the worklet's frame adaptation
  // feeds it: the latency's zeros first.
  files.native = path.join(work, 'native.f32');
  native('enhance', files.input, files.native, String(RATE), '1', String(HOP));
  files.nativeDelayed = path.join(work, 'native-delayed.f32');
  native('enhance', files.input, files.nativeDelayed, String(RATE), '1', String(HOP), String(LATENCY));

  const port = await freePort();
  server = spawn(python, ['-m', 'http.server', String(port), '--bind', '127.0.0.1'], { cwd: root, stdio: 'ignore' });
  baseUrl = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; ++i) {
    try {
      if ((await fetch(`${baseUrl}/web/test/harness.html`)).ok) break;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  browser = await launch();
  harness = await openPage(browser, `${baseUrl}/web/test/harness.html`);
  await harness.waitForFunction('window.harnessReady === true', { timeout: 120000 });
});

after(async () => {
  await browser?.close();
  server?.kill();
  fs.rmSync(work, { recursive: true, force: true });
});

// Runs in the page: relative RMS difference of two arrays over their common length.
const PAGE_HELPERS = `
  window.relativeRms = (got, want) => {
    let err = 0, ref = 0;
    const n = Math.min(got.length, want.length);
    for (let i = 0; i < n; ++i) { err += (got[i] - want[i]) ** 2; ref += want[i] ** 2; }
    return Math.sqrt(err / ref);
  };
  window.fetchF32 = async (url) => new Float32Array(await (await fetch(url)).arrayBuffer());
`;

// Both variants when both are built (scripts/build-wasm.sh); the suite
// builds the SIMD128 one only (--simd-only), the module browsers load.
const variants = [true, ...(fs.existsSync(path.join(root, 'web/dist/corvane-nosimd.wasm')) ? [false] : [])];

test(`the Enhancer class gives the native output frame for frame (${variants.map((v) => (v ? 'SIMD128' : 'no SIMD')).join(', ')})`, async () => {
  await harness.evaluate(PAGE_HELPERS);
  for (const simd of variants) {
    const result = await harness.evaluate(
      async ({ inputUrl, nativeUrl, simd, hop }) => {
        const { loadCorvane, Enhancer } = window.corvane;
        const lib = await loadCorvane({ simd });
        const x = await window.fetchF32(inputUrl);
        const want = await window.fetchF32(nativeUrl);
        const enhancer = new Enhancer(lib, { sampleRate: 48000, channels: 1 });
        const out = new Float32Array(want.length);
        let speechFrames = 0;
        for (let start = 0; start + hop <= want.length; start += hop) {
          const frame = x.slice(start, start + hop);
          if (enhancer.processWithVad(frame)) ++speechFrames;
          out.set(frame, start);
        }
        enhancer.free();
        return {
          simd: lib.simd,
          parity: window.relativeRms(out, want),
          changed: window.relativeRms(out, x.subarray(0, want.length)),
          speechFrames,
        };
      },
      { inputUrl: served(files.input), nativeUrl: served(files.native), simd, hop: HOP },
    );
    const vad = JSON.parse(fs.readFileSync(files.native + '.vad.json', 'utf8'));
    assert.equal(result.simd, simd);
    assert.ok(result.parity < PARITY, `simd=${simd}: relative RMS to native ${result.parity}`);
    assert.ok(result.changed > 0.1, `simd=${simd}: output hardly differs from the input (${result.changed})`);
    const nativeSpeech = vad.filter(Boolean).length;
    assert.ok(Math.abs(result.speechFrames - nativeSpeech) <= 2, `speech frames ${result.speechFrames} vs native ${nativeSpeech}`);
  }
});

test('the worklet in an OfflineAudioContext matches the native library behind its frame adaptation', async () => {
  const result = await harness.evaluate(
    async ({ inputUrl, nativeUrl }) => {
      const x = await window.fetchF32(inputUrl);
      const want = await window.fetchF32(nativeUrl);
      const context = new OfflineAudioContext({ numberOfChannels: 1, length: x.length, sampleRate: 48000 });
      const buffer = context.createBuffer(1, x.length, 48000);
      buffer.copyToChannel(x, 0);
      const source = new AudioBufferSourceNode(context, { buffer });
      const node = await window.createCorvaneNode(context, { channels: 1 });
      const ready = await node.ready;
      source.connect(node).connect(context.destination);
      source.start();
      const rendered = (await context.startRendering()).getChannelData(0);
      return {
        ready,
        parity: window.relativeRms(rendered.subarray(0, want.length), want.subarray(0, rendered.length)),
        rms: Math.sqrt(rendered.reduce((s, v) => s + v * v, 0) / rendered.length),
      };
    },
    { inputUrl: served(files.input), nativeUrl: served(files.nativeDelayed) },
  );
  assert.equal(result.ready.latencySamples, LATENCY);
  assert.ok(Math.abs(result.ready.latencySeconds - LATENCY / RATE) < 1e-9);
  assert.ok(result.rms > 1e-3, `silent rendering (${result.rms})`);
  assert.ok(result.parity < PARITY, `relative RMS to native ${result.parity}`);
});

test('refusals reach JavaScript as exceptions with the library\'s messages', async () => {
  const expected = JSON.parse(native('refusals'));
  const got = await harness.evaluate(async () => {
    const { loadCorvane, Enhancer, EnhancerError } = window.corvane;
    const lib = await loadCorvane();
    const caught = (call) => {
      try {
        call();
      } catch (e) {
        return { isEnhancerError: e instanceof EnhancerError, name: e.name, message: e.message };
      }
      return null;
    };
    const cases = {
      rate: () => new Enhancer(lib, { sampleRate: 7000, channels: 1, frameSize: 70 }),
      channels: () => new Enhancer(lib, { sampleRate: 48000, channels: 0, frameSize: 480 }),
      sensitivity: () => new Enhancer(lib, { sampleRate: 48000, vad: { sensitivity: -3 } }),
      hold: () => new Enhancer(lib, { sampleRate: 48000, vad: { speechHoldDuration: 1e9 } }),
      frame: () => new Enhancer(lib, { sampleRate: 48000 }).process(new Float32Array(100)),
    };
    const out = {};
    for (const [name, call] of Object.entries(cases)) out[name] = caught(call);
    // The default build embeds WrenS only: the library's load failure.
    out.largeModel = caught(() => new Enhancer(lib, { sampleRate: 48000, model: window.corvane.EnhancerModel.WrenL }));
    // A freed enhancer is refused by the package itself.
    const freed = new Enhancer(lib, { sampleRate: 48000 });
    freed.free();
    out.freed = caught(() => freed.process(new Float32Array(480)));
    return out;
  });
  for (const [name, want] of Object.entries(expected)) {
    assert.ok(want, `the native library accepted case ${name}`);
    assert.ok(got[name], `case ${name} was not refused in the browser`);
    assert.equal(got[name].isEnhancerError, true, `case ${name}: ${got[name].name}`);
    assert.equal(got[name].message, want.message, `case ${name}`);
  }
  assert.match(got.freed.message, /freed/);
  assert.equal(got.largeModel.name, 'InternalError');
  assert.equal(got.largeModel.message, 'Failed to load the embedded model WrenL: this build does not embed it');
});

test('the worklet enhances a fake microphone live', async () => {
  const mic = await launch([
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${files.wav}`,
  ]);
  try {
    const page = await openPage(mic, `${baseUrl}/web/test/harness.html`);
    await page.waitForFunction('window.harnessReady === true', { timeout: 120000 });
    const result = await page.evaluate(async () => {
      const context = new AudioContext({ sampleRate: 48000 });
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
      const stats = [];
      const node = await window.createCorvaneNode(context, { channels: 1, onStats: (s) => stats.push(s) });
      const ready = await node.ready;
      const analyser = new AnalyserNode(context, { fftSize: 2048 });
      context.createMediaStreamSource(stream).connect(node).connect(analyser);
      analyser.connect(context.destination);
      await context.resume();
      const block = new Float32Array(analyser.fftSize);
      let peak = 0;
      // Listen until audio has come out and three reports have arrived, however
      // slowly a busy machine runs the audio thread; the bound only stops a hang.
      const started = Date.now();
      while ((peak <= 1e-3 || stats.length < 3) && Date.now() - started < 60000) {
        await new Promise((r) => setTimeout(r, 50));
        analyser.getFloatTimeDomainData(block);
        const rms = Math.sqrt(block.reduce((s, v) => s + v * v, 0) / block.length);
        peak = Math.max(peak, rms);
      }
      await context.close();
      return { ready, peak, reports: stats.length, rtf: stats.map((s) => s.realTimeFactor) };
    });
    assert.equal(result.ready.latencySamples, LATENCY);
    assert.ok(result.peak > 1e-3, `no audio out of the worklet (peak RMS ${result.peak})`);
    assert.ok(result.reports >= 3, `only ${result.reports} statistics reports`);
    // Without performance.now() in the worklet's scope the clock ticks in whole
    // milliseconds, so a 100 ms window of quanta that take a tenth of one each
    // may read 0; over the run the mean is the processing time.
    assert.ok(result.rtf.every((r) => r >= 0 && Number.isFinite(r)), `real-time factors ${result.rtf}`);
    const meanRtf = result.rtf.reduce((a, b) => a + b, 0) / result.rtf.length;
    assert.ok(meanRtf > 0, `real-time factors ${result.rtf}`);
    assert.deepEqual(page.errors, []);
  } finally {
    await mic.close();
  }
});

test('the demo page enhances a file offline and shows both spectrograms', async () => {
  const page = await openPage(browser, `${baseUrl}/web/demo/index.html`);
  await page.setViewport({ width: 1400, height: 1000 });
  const picker = await page.$('#file');
  await picker.uploadFile(files.wav);
  await page.waitForSelector('body[data-offline]', { timeout: 180000 });
  assert.equal(await page.$eval('body', (b) => b.dataset.offline), 'done', await page.$eval('#status', (s) => s.textContent));
  const shot = path.join(work, 'demo.png');
  await page.screenshot({ path: shot, fullPage: true });
  if (process.env.CORVANE_SCREENSHOT) fs.copyFileSync(shot, process.env.CORVANE_SCREENSHOT);
  const png = fs.readFileSync(shot).toString('base64');
  // The screenshot itself, read back through an image: each spectrogram's
  // region must be mostly lit and varied, not a blank canvas.
  const regions = await page.evaluate(async (png) => {
    const image = new Image();
    image.src = `data:image/png;base64,${png}`;
    await image.decode();
    const canvas = new OffscreenCanvas(image.width, image.height);
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const out = {};
    for (const id of ['spectrogram-in', 'spectrogram-out']) {
      const r = document.getElementById(id).getBoundingClientRect();
      const x = Math.round(r.left + window.scrollX), y = Math.round(r.top + window.scrollY);
      const data = g.getImageData(x, y, Math.round(r.width), Math.round(r.height)).data;
      let lit = 0, sum = 0, sum2 = 0;
      const n = data.length / 4;
      for (let i = 0; i < data.length; i += 4) {
        const luma = 0.3 * data[i] + 0.59 * data[i + 1] + 0.11 * data[i + 2];
        if (luma > 20) ++lit;
        sum += luma;
        sum2 += luma * luma;
      }
      out[id] = { lit: lit / n, spread: Math.sqrt(sum2 / n - (sum / n) ** 2) };
    }
    const link = document.getElementById('download');
    const wav = await (await fetch(link.href)).arrayBuffer();
    out.download = { visible: !link.classList.contains('hidden'), bytes: wav.byteLength };
    out.rtf = Number(document.getElementById('offline-rtf').textContent);
    return out;
  }, png);
  for (const id of ['spectrogram-in', 'spectrogram-out']) {
    assert.ok(regions[id].lit > 0.2, `${id}: only ${regions[id].lit} of the region is lit`);
    assert.ok(regions[id].spread > 10, `${id}: flat region (spread ${regions[id].spread})`);
  }
  assert.ok(regions.download.visible);
  assert.equal(regions.download.bytes, 44 + 2 * input.length);
  // Any positive figure: how fast the machine is is not this test's business.
  assert.ok(regions.rtf > 0 && Number.isFinite(regions.rtf), `real-time factor shown: ${regions.rtf}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
