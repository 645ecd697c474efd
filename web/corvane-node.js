// The main thread's side of the AudioWorklet: loads the processor and the
// module's bytes, and makes the node.
//
//   const node = await createCorvaneNode(context, { channels: 1, onStats: (s) => ... });
//   const { latencySamples } = await node.ready;
//   source.connect(node).connect(context.destination);
//   node.setBypass(true);
import { simdSupported, wasmUrl, CorvaneError } from './corvane.js';

const loadedContexts = new WeakSet();

export async function createCorvaneNode(
  context,
  { channels = 1, model, vad, simd = simdSupported(), bypass = false, onStats, wasmBinary } = {},
) {
  if (!loadedContexts.has(context)) {
    await context.audioWorklet.addModule(new URL('./corvane-worklet.js', import.meta.url));
    loadedContexts.add(context);
  }
  if (!wasmBinary) {
    const response = await fetch(wasmUrl(simd));
    if (!response.ok) throw new CorvaneError(`cannot load ${wasmUrl(simd)}: HTTP ${response.status}`);
    wasmBinary = await response.arrayBuffer();
  }
  const node = new AudioWorkletNode(context, 'corvane', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    channelCount: channels,
    channelCountMode: 'explicit',
    outputChannelCount: [channels],
    processorOptions: { wasmBinary, simd, model, vad, bypass },
  });
  node.ready = new Promise((resolve, reject) => {
    node.port.onmessage = ({ data }) => {
      if (data.type === 'ready') resolve(data);
      else if (data.type === 'error') reject(new CorvaneError(data.message));
      else if (data.type === 'stats' && onStats) onStats(data);
    };
  });
  node.setBypass = (on) => node.port.postMessage({ bypass: Boolean(on) });
  return node;
}
