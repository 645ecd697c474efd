// Type declarations of corvane.js.

export declare const EnhancerModel: Readonly<{ PloverL: 1; WrenS: 2; WrenL: 3 }>;
export type EnhancerModelValue = (typeof EnhancerModel)[keyof typeof EnhancerModel];

/** The interface version these bindings speak. */
export declare const CONTRACT_VERSION: number;

export declare class CorvaneError extends Error {}
/** A refusal the library reports (call status 1), with the library's message. */
export declare class EnhancerError extends CorvaneError {}
/** An internal failure of the library (call status 2). */
export declare class InternalError extends CorvaneError {}

/** Whether this engine runs WebAssembly SIMD128. */
export declare function simdSupported(): boolean;
/** The URL of the module's .wasm file of the given variant, next to corvane.js. */
export declare function wasmUrl(simd?: boolean): string;

export interface LoadOptions {
  /** Pick the SIMD128 or the plain variant; default: the best this engine runs. */
  simd?: boolean;
  /** The module's bytes, instead of fetching them (an AudioWorklet cannot fetch). */
  wasmBinary?: ArrayBuffer | Uint8Array;
  /** The module's factory (dist/corvane-module.js), when it is imported statically. */
  createModule?: (options: object) => Promise<unknown>;
}

/** The loaded library: one WebAssembly instance, shared by any number of enhancers. */
export declare class Corvane {
  readonly simd: boolean;
  private constructor();
}

export declare function loadCorvane(options?: LoadOptions): Promise<Corvane>;

/** Samples of delay the library's frame adaptation adds for frames of `frameSize` samples. */
export declare function frameAdaptationLatency(sampleRate: number, frameSize: number): number;

export interface VadSettings {
  /** Detector sensitivity (the library checks its range). */
  sensitivity?: number;
  /** Seconds speech stays on after it ends. */
  speechHoldDuration?: number;
  /** Shortest speech, in seconds, reported as speech. */
  minimumSpeechDuration?: number;
}

export interface EnhancerOptions {
  sampleRate: number;
  /** Interleaved channels per frame; default 1. */
  channels?: number;
  /** Samples per channel in every call; default 10 ms. Other sizes are re-blocked by the library. */
  frameSize?: number;
  /** Default EnhancerModel.WrenS, the one the default build embeds. */
  model?: EnhancerModelValue;
  vad?: VadSettings;
}

export declare class Enhancer {
  /** Throws EnhancerError with the library's message when it refuses the settings. */
  constructor(corvane: Corvane, options: EnhancerOptions);
  readonly sampleRate: number;
  readonly channels: number;
  readonly frameSize: number;
  /** Samples of delay the frame adaptation adds (0 for multiples of 10 ms). */
  readonly frameAdaptationLatency: number;
  /** Enhances one interleaved frame of channels x frameSize samples in place. */
  process(frame: Float32Array): void;
  /** The same, returning true when the frame holds speech. */
  processWithVad(frame: Float32Array): boolean;
  /** Releases the library's enhancer; later calls throw. */
  free(): void;
}
