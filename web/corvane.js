// Corvane in the browser: the library's WebAssembly module behind a small
// JavaScript API. Every call goes through the library's exported C interface
// (the same functions libcorvane.so exports), so settings and frames are
// checked, and refused with the same messages, as on every other host.
//
//   import { loadCorvane, Enhancer, EnhancerModel } from './corvane.js';
//   const corvane = await loadCorvane();
//   const enhancer = new Enhancer(corvane, { sampleRate: 48000, channels: 1 });
//   const speech = enhancer.processWithVad(frame);   // Float32Array, in place
//   enhancer.free();

export const EnhancerModel = Object.freeze({ PloverL: 1, WrenS: 2, WrenL: 3 });

// The interface version these bindings speak.
export const CONTRACT_VERSION = 30;

export class CorvaneError extends Error {
  constructor(message) {
    super(message);
    this.name = this.constructor.name;
  }
}

/** A refusal the library reports (call status 1): settings or a frame it does not accept. */
export class EnhancerError extends CorvaneError {}

/** An internal failure of the library (call status 2); the enhancer is refused afterwards. */
export class InternalError extends CorvaneError {}

const PREFIX = 'bindings_plugins_corvane_bindings_';
const SLOTS = 'bindings_ffibuffer_plugins_corvane_bindings_';
const FFI = 'ffi_plugins_corvane_bindings_';

// A WebAssembly module using one SIMD128 instruction: engines that validate
// it run the SIMD build.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

/** Whether this engine runs WebAssembly SIMD128. */
export function simdSupported() {
  try {
    return WebAssembly.validate(SIMD_PROBE);
  } catch {
    return false;
  }
}

/** Where the module's files are, next to this file. */
export function wasmUrl(simd = simdSupported()) {
  return new URL(`./dist/corvane-${simd ? 'simd' : 'nosimd'}.wasm`, import.meta.url).href;
}

/**
 * Loads the library's module. `simd` picks the variant (default: the best
 * this engine runs); `wasmBinary` gives the module's bytes instead of
 * fetching them (an AudioWorklet has no fetch).
 */
export async function loadCorvane({ simd, wasmBinary, createModule } = {}) {
  const useSimd = simd ?? simdSupported();
  if (!wasmBinary) {
    const response = await fetch(wasmUrl(useSimd));
    if (!response.ok) throw new CorvaneError(`cannot load ${wasmUrl(useSimd)}: HTTP ${response.status}`);
    wasmBinary = await response.arrayBuffer();
  }
  if (!createModule) createModule = (await import('./dist/corvane-module.js')).default;
  // locateFile: the loader would otherwise resolve the .wasm's URL, and an
  // AudioWorkletGlobalScope has no URL.
  const module = await createModule({
    wasmBinary,
    locateFile: (file) => file,
    print: () => {},
    printErr: (text) => console.warn(text),
  });
  return new Corvane(module, useSimd);
}

function decodeUtf8(bytes) {
  if (typeof TextDecoder !== 'undefined') return new TextDecoder('utf-8').decode(bytes);
  // AudioWorkletGlobalScope may lack TextDecoder.
  let text = '';
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i++];
    let code;
    if (b < 0x80) code = b;
    else if (b < 0xe0) code = ((b & 0x1f) << 6) | (bytes[i++] & 0x3f);
    else if (b < 0xf0) code = ((b & 0x0f) << 12) | ((bytes[i++] & 0x3f) << 6) | (bytes[i++] & 0x3f);
    else code = ((b & 0x07) << 18) | ((bytes[i++] & 0x3f) << 12) | ((bytes[i++] & 0x3f) << 6) | (bytes[i++] & 0x3f);
    text += String.fromCodePoint(code);
  }
  return text;
}

/** The loaded library: one WebAssembly instance, shared by any number of enhancers. */
export class Corvane {
  constructor(module, simd) {
    this.module = module;
    this.simd = simd;
    const version = this.call(`${FFI}bindings_contract_version`);
    if (version !== CONTRACT_VERSION) {
      throw new CorvaneError(`the module implements interface version ${version}, these bindings ${CONTRACT_VERSION}`);
    }
    // Scratch for call statuses, slot arrays and returned buffers.
    this.scratch = this.call('malloc', 256);
  }

  call(name, ...args) {
    const fn = this.module[`_${name}`];
    if (!fn) throw new CorvaneError(`the module does not export ${name}`);
    return fn(...args);
  }

  get memory() {
    return this.module.HEAPU8.buffer;
  }

  view() {
    return new DataView(this.memory);
  }

  // Status at `at` (CallStatus: code, then the error buffer at +8).
  resetStatus(at) {
    new Uint8Array(this.memory, at, 32).fill(0);
  }

  // A status from its four slots (code, capacity, len, data): throws the
  // library's error, freeing its buffer.
  checkSlots(at) {
    const v = this.view();
    const code = v.getInt8(at);
    if (code === 0) return;
    const buffer = {
      capacity: v.getBigUint64(at + 8, true),
      len: v.getBigUint64(at + 16, true),
      data: v.getUint32(at + 24, true),
    };
    this.throwStatus(code, buffer);
  }

  throwStatus(code, buffer) {
    const len = Number(buffer.len);
    const bytes = len > 0 ? new Uint8Array(this.memory, buffer.data, len).slice() : new Uint8Array(0);
    this.freeBuffer(buffer);
    if (code === 1 && bytes.length >= 8) {
      // EnhancerError: i32 variant, then the message as i32 length + UTF-8, big-endian.
      const v = new DataView(bytes.buffer);
      const length = v.getInt32(4, false);
      throw new EnhancerError(decodeUtf8(bytes.subarray(8, 8 + length)));
    }
    throw new InternalError(decodeUtf8(bytes) || `call failed with status ${code}`);
  }

  // A library buffer of `bytes.length` bytes holding `bytes`.
  lower(bytes) {
    const status = this.scratch + 64;
    const out = this.scratch + 128;
    this.resetStatus(status);
    this.call(`${FFI}library_buffer_alloc`, out, BigInt(bytes.length), status);
    const v = this.view();
    if (v.getInt8(status) !== 0) {
      this.throwStatus(v.getInt8(status), {
        capacity: v.getBigUint64(status + 8, true),
        len: v.getBigUint64(status + 16, true),
        data: v.getUint32(status + 24, true),
      });
    }
    const buffer = { capacity: v.getBigUint64(out, true), len: v.getBigUint64(out + 8, true), data: v.getUint32(out + 16, true) };
    new Uint8Array(this.memory, buffer.data, bytes.length).set(bytes);
    return buffer;
  }

  freeBuffer(buffer) {
    if (buffer.capacity === 0n) return;
    // LibraryBuffer travels by reference to a copy in the WebAssembly C ABI.
    const at = this.scratch + 160;
    const status = this.scratch + 192;
    const v = this.view();
    v.setBigUint64(at, buffer.capacity, true);
    v.setBigUint64(at + 8, buffer.len, true);
    v.setUint32(at + 16, buffer.data, true);
    v.setUint32(at + 20, 0, true);
    this.resetStatus(status);
    this.call(`${FFI}library_buffer_free`, at, status);
  }

  // Calls a slot-array function with `args` (BigInt or number per 8-byte
  // slot); `resultSlots` results are read back, the status after them checked.
  callSlots(name, args, resultSlots) {
    const argsAt = this.scratch;
    const resultsAt = this.scratch + 128;
    const v = this.view();
    args.forEach((value, i) => v.setBigUint64(argsAt + 8 * i, BigInt(value), true));
    new Uint8Array(this.memory, resultsAt, 8 * (resultSlots + 4)).fill(0);
    this.call(`${SLOTS}${name}`, argsAt, resultsAt);
    const results = [];
    for (let i = 0; i < resultSlots; ++i) results.push(this.view().getBigUint64(resultsAt + 8 * i, true));
    this.checkSlots(resultsAt + 8 * resultSlots);
    return results;
  }

  cloneHandle(handle) {
    const status = this.scratch + 64;
    this.resetStatus(status);
    const clone = this.call(`${PREFIX}fn_clone_enhancer`, handle, status);
    this.checkSlots(status);
    return clone;
  }

  freeHandle(handle) {
    const status = this.scratch + 64;
    this.resetStatus(status);
    this.call(`${PREFIX}fn_free_enhancer`, handle, status);
    this.checkSlots(status);
  }
}

function encodeSettings({ sampleRate, channels, frameSize, model, vad }) {
  const bytes = new Uint8Array(14 + 15);
  const v = new DataView(bytes.buffer);
  let at = 0;
  v.setUint32(at, sampleRate >>> 0, false); at += 4;
  v.setUint16(at, channels & 0xffff, false); at += 2;
  v.setUint32(at, frameSize >>> 0, false); at += 4;
  v.setInt32(at, model | 0, false); at += 4;
  for (const value of [vad.speechHoldDuration, vad.sensitivity, vad.minimumSpeechDuration]) {
    if (value === undefined || value === null) {
      bytes[at++] = 0;
    } else {
      bytes[at++] = 1;
      v.setFloat32(at, value, false); at += 4;
    }
  }
  return bytes.subarray(0, at);
}

function checkedInteger(value, name, bits) {
  if (!Number.isInteger(value) || value < 0 || value >= 2 ** bits) {
    throw new TypeError(`${name} must be an integer from 0 to ${2 ** bits - 1}, not ${value}`);
  }
  return value;
}

/** The samples a host calling with `frameSize`-sample frames waits on top of the model's own delay. */
export function frameAdaptationLatency(sampleRate, frameSize) {
  const hop = Math.round(sampleRate / 100);
  const gcd = (a, b) => (b === 0 ? a : gcd(b, a % b));
  return frameSize % hop === 0 ? 0 : hop - gcd(frameSize, hop);
}

/**
 * One enhancer: audio of a fixed rate, channel count and frame size in, the
 * same frames out with the noise removed, and a speech decision.
 */
export class Enhancer {
  /**
   * @param {Corvane} corvane the loaded library (loadCorvane)
   * @param {object} options sampleRate, channels (1), frameSize (10 ms; any
   *   size the library accepts, it re-blocks into 10 ms hops), model
   *   (EnhancerModel.WrenS), vad { sensitivity, speechHoldDuration, minimumSpeechDuration }
   */
  constructor(corvane, { sampleRate, channels = 1, frameSize, model = EnhancerModel.WrenS, vad = {} } = {}) {
    if (!(corvane instanceof Corvane)) throw new TypeError('the first argument must be a loaded Corvane (loadCorvane())');
    this.corvane = corvane;
    this.sampleRate = checkedInteger(sampleRate, 'sampleRate', 32);
    this.channels = checkedInteger(channels, 'channels', 16);
    this.frameSize = checkedInteger(frameSize ?? Math.round(sampleRate / 100), 'frameSize', 32);
    this.model = model;
    this.handle = 0n;
    this.frame = 0;
    const settings = corvane.lower(encodeSettings({ sampleRate, channels, frameSize: this.frameSize, model, vad }));
    const [handle] = corvane.callSlots('fn_constructor_enhancer_new', [settings.capacity, settings.len, settings.data], 1);
    this.handle = handle;
    this.samples = this.channels * this.frameSize;
    this.frame = corvane.call('malloc', Math.max(4, this.samples * 4));
  }

  /** Samples of delay the frame adaptation adds when frameSize is not a multiple of 10 ms. */
  get frameAdaptationLatency() {
    return frameAdaptationLatency(this.sampleRate, this.frameSize);
  }

  /** Enhances one interleaved frame (Float32Array) in place. */
  process(frame) {
    this.run('fn_method_enhancer_process', frame, 0);
  }

  /** Enhances one interleaved frame in place; returns true when it holds speech. */
  processWithVad(frame) {
    const [speech] = this.run('fn_method_enhancer_process_with_vad', frame, 1);
    return (speech & 0xffn) === 1n;
  }

  run(name, frame, resultSlots) {
    if (this.handle === 0n) throw new CorvaneError('Enhancer is freed');
    if (!(frame instanceof Float32Array)) throw new TypeError('frame must be a Float32Array');
    const c = this.corvane;
    // The library checks the length: a frame of another size is refused with
    // its own message, so up to the scratch size is copied as given.
    const n = Math.min(frame.length, this.samples);
    new Float32Array(c.memory, this.frame, n).set(frame.subarray(0, n));
    const view = c.lower(audioBuffer(this.frame, frame.length));
    const handle = c.cloneHandle(this.handle);
    const results = c.callSlots(name, [handle, view.capacity, view.len, view.data], resultSlots);
    frame.set(new Float32Array(c.memory, this.frame, n));
    return results;
  }

  /** Releases the library's enhancer; later calls throw. */
  free() {
    if (this.handle === 0n) return;
    const handle = this.handle;
    this.handle = 0n;
    this.corvane.call('free', this.frame);
    this.frame = 0;
    this.corvane.freeHandle(handle);
  }
}

// NativeAudioBufferMut: the frame's address and its length in samples, u64
// each, big-endian.
function audioBuffer(address, samples) {
  const bytes = new Uint8Array(16);
  const v = new DataView(bytes.buffer);
  v.setBigUint64(0, BigInt(address), false);
  v.setBigUint64(8, BigInt(samples), false);
  return bytes;
}
