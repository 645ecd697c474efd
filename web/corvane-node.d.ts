// Type declarations of corvane-node.js.
import type { EnhancerModelValue, VadSettings } from './corvane.js';

export interface CorvaneReady {
  /** Samples the frame adaptation (128-sample quanta into 10 ms hops) adds. */
  latencySamples: number;
  latencySeconds: number;
  simd: boolean;
}

export interface CorvaneStats {
  /** The detector's decision for the latest frame. */
  speech: boolean;
  /** Processing time over audio time since the previous report (about 100 ms). */
  realTimeFactor: number;
}

export interface CorvaneNodeOptions {
  channels?: number;
  model?: EnhancerModelValue;
  vad?: VadSettings;
  simd?: boolean;
  bypass?: boolean;
  onStats?: (stats: CorvaneStats) => void;
  /** The module's bytes, when the page already has them. */
  wasmBinary?: ArrayBuffer;
}

export interface CorvaneNode extends AudioWorkletNode {
  /** Resolves once the library runs in the worklet; rejects with its error. */
  readonly ready: Promise<CorvaneReady>;
  setBypass(on: boolean): void;
}

export declare function createCorvaneNode(context: BaseAudioContext, options?: CorvaneNodeOptions): Promise<CorvaneNode>;
