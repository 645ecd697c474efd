"""The shipped filter-chain configuration (plugins/pipewire) in a private
PipeWire daemon: its own runtime folder, no session manager and no D-Bus, a
null sink as the graph's driver. pw-cat plays a noisy file into the null
sink, the virtual "noise suppressed" source records its monitor through the
plugin, and a second pw-cat records the virtual source. For the test the
filter's graph also sends the plugin's input out beside its output, so the
recording holds both from the same call of the plugin: on a busy machine
cycles run late and the null sink's monitor, recorded directly, lost whole
cycles the filter had. The recording must be corvane-enhance's output on
what the filter was given, after the plugin's reported latency.

The graph runs at an odd quantum; while the file plays the filter starts
bypassed, is restarted by a switch of model, has bypass switched off and is
sent a block of NaN: every hop comes out either as the input (bypassed) or
as the CLI's output. The LADSPA plugin goes through the same configuration
with its node turned into a LADSPA one.

With no session manager the test does a session manager's two jobs: it
configures the streams' ports (PortConfig) and links them with pw-link.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import numpy as np

import host_audio as h

TOOLS = ["pipewire", "pw-cat", "pw-cli", "pw-link", "pw-metadata"]
MISSING = [t for t in TOOLS if shutil.which(t) is None]
SHIPPED = os.path.join(os.path.dirname(__file__), "..", "..", "plugins", "pipewire", "99-corvane-source.conf")
RATE = 48000
HOP = RATE // 100
# The daemon's graph runs in real time: where the CPU cannot keep up (one busy
# core), it skips whole cycles of the filter and the recording can no longer
# be compared sample for sample with the CLI, however the test waits. So the
# live run is opt-in; the shipped configuration is checked against the built
# plugin below on every run.
REALTIME = os.environ.get("CORVANE_REALTIME_TESTS") == "1"
# An odd quantum, long enough (85 ms) that a busy machine still finishes each
# cycle in time: the graph has no real-time priority here, and a cycle that
# overruns makes the graph drop or repeat a buffer, which no comparison
# survives.
QUANTUM = 4095
# Bounds on waiting for the daemon and its objects: generous, never a measurement.
WAIT_SECONDS = 30

DAEMON_CONF = """
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
    default.clock.min-quantum = 16
    default.clock.max-quantum = 8192
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "test_sink"
            media.class = "Audio/Sink"
            audio.channels = 1
            audio.position = [ MONO ]
            audio.rate = %(rate)d
            node.driver = true
            priority.driver = 10000
            adapter.auto-port-config = { mode = dsp monitor = true position = preserve }
        }
    }
]
"""


# The LADSPA plugin's control ports go by their names, the LV2 plugin's by symbols.
LADSPA_NAMES = {"model": "Model (0 automatic, 1 PloverL, 2 WrenS, 3 WrenL)",
                "level": "Enhancement level (-1 the model's own)", "voice_gain": "Voice gain", "bypass": "Bypass",
                "gate": "Speech gate", "gate_hold": "Speech gate hold (ms)",
                "gate_sensitivity": "Speech gate sensitivity"}


def as_ladspa(conf, plugin_dir):
    """The shipped configuration with its LV2 node replaced by the LADSPA plugin."""
    conf = conf.replace("type   = lv2", "type   = ladspa")
    conf = conf.replace('plugin = "urn:corvane:mono"',
                        f'plugin = "{os.path.join(plugin_dir, "corvane.so")}"\n label = corvane_mono')
    for symbol, name in LADSPA_NAMES.items():
        conf = conf.replace(f'"{symbol}" ', f'"{name}" ')
    return conf.replace('"corvane:in"', '"corvane:Input"').replace('"corvane:out"', '"corvane:Output"')


def with_input_tap(conf):
    """The configuration with the plugin's input also sent out, unchanged, as
    a second channel of the virtual source."""
    conf = conf.replace("nodes = [", """nodes = [
                    { type = builtin name = corvane_split label = copy }
                    { type = builtin name = corvane_tap label = copy }""", 1)
    conf = conf.replace('inputs  = [ "corvane:in" ]', """links = [
                    { output = "corvane_split:Out" input = "corvane:in" }
                    { output = "corvane_split:Out" input = "corvane_tap:In" }
                ]
                inputs  = [ "corvane_split:In" ]""")
    conf = conf.replace('outputs = [ "corvane:out" ]', 'outputs = [ "corvane:out" "corvane_tap:Out" ]')
    return conf.replace("media.class = Audio/Source", "media.class = Audio/Source\n audio.channels = 2 audio.position = [ FL FR ]")


def stream_restarts(output, input, latency, after):
    """Where the filter's stream started over, from `after` on: its output,
    the input delayed by the latency while bypassed, breaks off into the
    latency's worth of silence although the input before had sound, then
    goes on as the input from the break."""
    t = np.arange(max(after or 0, latency + 1), output.shape[0] - latency - HOP)
    same = lambda a, b: (a == b) | (np.isnan(a) & np.isnan(b))
    t = t[(output[t] == 0) & same(output[t - 1], input[t - 1 - latency])]
    return [r for r in t if not output[r: r + latency].any() and input[r - latency: r].any()
            and np.array_equal(output[r + latency: r + latency + HOP], input[r: r + HOP], equal_nan=True)]


def wait_for(what, probe):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"PipeWire: no {what} after {WAIT_SECONDS} s")


def filter_graph_nodes(conf):
    """(type, plugin, {control: value}) of each node in a filter-chain configuration."""
    nodes = []
    for block in re.findall(r"\{\s*type\s*=\s*(\w+)\s+name\s*=\s*\w+\s+plugin\s*=\s*\"([^\"]+)\"\s*"
                           r"control\s*=\s*\{([^}]*)\}", conf):
        kind, plugin, controls = block
        values = dict((k, float(v)) for k, v in re.findall(r"\"(\w+)\"\s*=\s*(-?[0-9.]+)", controls))
        nodes.append((kind, plugin, values))
    return nodes


@unittest.skipIf(shutil.which("lv2info") is None, "lv2info missing (Debian: lilv-utils)")
class ShippedConfigurationTest(unittest.TestCase):
    def test_the_shipped_filter_chain_names_the_built_plugin_its_ports_and_controls(self):
        with open(SHIPPED) as f:
            conf = "".join(line for line in f if not line.lstrip().startswith("#"))
        nodes = filter_graph_nodes(conf)
        self.assertEqual([(k, p) for k, p, _ in nodes], [("lv2", "urn:corvane:mono")])
        info = subprocess.run(["lv2info", nodes[0][1]], capture_output=True, text=True,
                              env=dict(os.environ, LV2_PATH=os.environ["CORVANE_LV2_DIR"]))
        self.assertEqual(info.returncode, 0, info.stderr)
        ports = {}
        for block in info.stdout.split("\n\tPort ")[1:]:
            symbol = re.search(r"Symbol:\s+(\S+)", block).group(1)
            bounds = [float(re.search(rf"{b}:\s+(-?[0-9.]+)", block).group(1)) if re.search(rf"{b}:", block)
                      else None for b in ("Minimum", "Maximum")]
            ports[symbol] = (("ControlPort" in block and "InputPort" in block), bounds)
        # The graph's own ends are the plugin's audio ports.
        for end in re.findall(r"\"corvane:(\w+)\"", conf):
            self.assertIn(end, ports)
            self.assertFalse(ports[end][0], end)
        # Every control the file sets is an input control of the plugin, inside its range.
        for name, value in nodes[0][2].items():
            with self.subTest(control=name):
                self.assertIn(name, ports)
                is_control, (low, high) = ports[name]
                self.assertTrue(is_control)
                if low is not None:
                    self.assertGreaterEqual(value, low)
                if high is not None:
                    self.assertLessEqual(value, high)


@unittest.skipIf(MISSING, f"PipeWire tools missing: {' '.join(MISSING)} (Debian: pipewire, pipewire-bin)")
@unittest.skipUnless(REALTIME, "the live PipeWire run needs CPU to spare for a real-time graph: "
                               "CORVANE_REALTIME_TESTS=1 runs it")
class PipeWireTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.processes = []

    def tearDown(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if getattr(self, "log", None):
            self.log.close()
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    # ---- The daemon and its objects ----------------------------------------

    def start_daemon(self, filter_conf):
        conf_dir = self.path("conf")
        os.makedirs(os.path.join(conf_dir, "pipewire.conf.d"))
        with open(os.path.join(conf_dir, "pipewire.conf"), "w") as f:
            f.write(DAEMON_CONF % {"rate": RATE})
        with open(os.path.join(conf_dir, "pipewire.conf.d", "99-corvane-source.conf"), "w") as f:
            f.write(filter_conf)
        runtime = self.path("run")
        os.makedirs(runtime)
        # Clients (pw-cat, pw-cli) use the system's client configuration; only
        # the daemon reads ours.
        self.env = {**os.environ, "XDG_RUNTIME_DIR": runtime, "PIPEWIRE_RUNTIME_DIR": runtime,
                    "LV2_PATH": h.LV2_DIR, "PIPEWIRE_DEBUG": "2"}
        self.env.pop("PIPEWIRE_REMOTE", None)
        self.log = open(self.path("pipewire.log"), "w")
        daemon = subprocess.Popen(["pipewire"], env={**self.env, "PIPEWIRE_CONFIG_DIR": conf_dir},
                                  stdout=self.log, stderr=subprocess.STDOUT)
        self.processes.append(daemon)
        wait_for("socket", lambda: os.path.exists(os.path.join(runtime, "pipewire-0")) or daemon.poll() is not None)
        if daemon.poll() is not None:
            self.fail("pipewire exited: " + open(self.path("pipewire.log")).read())
        wait_for("virtual source", lambda: {"capture.corvane_source", "corvane_source"} <= set(self.nodes()))

    def tool(self, *command, check=True):
        result = subprocess.run(command, capture_output=True, text=True, env=self.env, timeout=WAIT_SECONDS)
        if check and result.returncode != 0:
            self.fail(f"{' '.join(command)}: {result.stdout}{result.stderr}")
        return result.stdout

    def nodes(self):
        nodes, current = {}, None
        for line in self.tool("pw-cli", "ls", "Node", check=False).splitlines():
            line = line.strip()
            if line.startswith("id "):
                current = int(line.split()[1].rstrip(","))
            elif line.startswith("node.name = "):
                nodes[line.split("=", 1)[1].strip().strip('"')] = current
        return nodes

    def configure_ports(self, node, direction, positions):
        # What a session manager does: the node's ports as one port per channel.
        node_id = wait_for(f"node {node}", lambda: self.nodes().get(node))
        position = ", ".join(f'"{p}"' for p in positions)
        self.tool("pw-cli", "set-param", str(node_id), "PortConfig",
                  f'{{ "direction": "{direction}", "mode": "dsp", "format": {{ "mediaType": "audio", '
                  f'"mediaSubtype": "raw", "format": "F32P", "rate": {RATE}, "channels": {len(positions)}, '
                  f'"position": [ {position} ] }} }}')

    def link(self, output, input):
        wait_for(f"ports {output} and {input}", lambda: {output, input} <= set(self.tool("pw-link", "-io").split()))
        self.tool("pw-link", output, input)

    def set_control(self, name, value):
        node_id = self.nodes()["capture.corvane_source"]
        port = self.control_names.get(name, name)
        self.tool("pw-cli", "set-param", str(node_id), "Props", f'{{ "params": [ "corvane:{port}", {float(value)} ] }}')

    def pw_cat(self, *arguments):
        p = subprocess.Popen(["pw-cat", "--rate", str(RATE), "--format", "f32", *arguments], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.processes.append(p)
        return p

    # ---- The run ---------------------------------------------------------------

    def recorded(self):
        """What the recorder has written so far: (output, input) by frame."""
        with open(self.path("recording.wav"), "rb") as f:
            data = f.read()
        start = data.find(b"data")
        if start < 0:
            return np.zeros((0, 2), np.float32)
        samples = np.frombuffer(data[start + 8:], np.float32, (len(data) - start - 8) // 8 * 2)
        return samples.reshape(-1, 2)

    def record_through_filter(self, filter_conf, source, latency):
        self.start_daemon(filter_conf)
        # An odd quantum. (Changing it while the file plays makes the graph
        # give the filter and the recorder different samples around the
        # change, so the comparison below would not hold; the plugins' own
        # tests change the block size mid-stream instead.)
        self.tool("pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(QUANTUM))
        self.configure_ports("capture.corvane_source", "Input", ["MONO"])
        self.configure_ports("corvane_source", "Output", ["FL", "FR"])
        self.link("test_sink:monitor_MONO", "capture.corvane_source:input_MONO")

        # One recording of the virtual source's two channels: the filter's
        # output on the left, its input on the right. Both come out of the
        # same call of the plugin, so however late a cycle runs, the
        # recording holds each output sample next to the input it was made from.
        recording = self.path("recording.wav")
        recorder = self.pw_cat("--record", "--channels", "2", "--channel-map", "FL,FR",
                               "-P", "{ node.name = corvane_test_recorder }", recording)
        self.configure_ports("corvane_test_recorder", "Input", ["FL", "FR"])
        self.link("corvane_source:capture_FL", "corvane_test_recorder:input_FL")
        self.link("corvane_source:capture_FR", "corvane_test_recorder:input_FR")
        wait_for("recording", lambda: os.path.exists(recording))

        self.set_control("bypass", 1)
        player = self.pw_cat("--playback", "--channels", "1", "-P", "{ node.name = corvane_test_player }", source)
        self.configure_ports("corvane_test_player", "Output", ["MONO"])
        self.link("corvane_test_player:output_MONO", "test_sink:playback_MONO")

        # The filter has been running on silence since it was linked. Once
        # the file's sound is coming through, switching to WrenS (a sixth of
        # WrenL's cost, for the same reason as the quantum) starts its
        # stream over: bypassed, that shows in the recording as the
        # latency's worth of silence where the input before had sound, so
        # the stream to compare with the CLI begins at a known sample. Then
        # bypass off, once the recording shows the restart.
        wait_for("sound in the recording", lambda: np.count_nonzero(self.recorded()[:, 1]) > 0.2 * RATE)
        self.switched_at = self.recorded().shape[0]
        self.set_control("model", 2)
        wait_for("restart of the filter's stream", lambda: stream_restarts(
            *self.recorded().T, latency, self.switched_at))
        self.set_control("bypass", 0)

        wait_for("end of playback", lambda: player.poll() is not None)
        self.assertEqual(player.returncode, 0, player.stderr.read().decode())
        # The plugin's delay still holds the end of the file: record on
        # until the delay after the last sound the filter was given came out.
        def past_the_end():
            audio = self.recorded()
            return audio.shape[0] > np.nonzero(audio[:, 1])[0][-1] + latency + HOP

        wait_for("end of the file in the recording", past_the_end)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=WAIT_SECONDS)
        return h.read(recording)[0]

    def check_recording(self, recording, latency):
        enhanced, monitor = recording[:, 0], recording[:, 1]
        self.assertEqual(np.isnan(monitor).sum(), 333, "the NaN block did not reach the filter")
        played = np.nonzero(monitor)[0]
        self.assertGreater(played.size, RATE, "the file did not come through the null sink")
        restarts = stream_restarts(enhanced, monitor, latency, self.switched_at)
        self.assertTrue(restarts, "no restart of the filter's stream in the recording")
        first = restarts[-1]
        stream = monitor[first: played[-1] + 1]
        got = enhanced[first + latency: first + latency + stream.size]
        self.assertEqual(got.shape[0], stream.size, "the recording stops before the file's end came out")
        self.assertTrue(np.isfinite(got).all())
        # corvane-enhance on what the filter was given.
        expected = h.cli_enhance(h.write(self.path("filter_input.wav"), stream, RATE), self.path("cli.wav"),
                                 "--model", "wren-s")[:, 0]
        # Hop by hop along the filter's own hops: the input itself while
        # bypassed, then the CLI's output. A hop that is both (silence, where
        # the player fell behind) tells the two apart no more than it
        # contradicts them.
        kinds = []
        for a in range(0, stream.size - HOP + 1, HOP):
            block = got[a: a + HOP]
            bypassed = np.array_equal(block, stream[a: a + HOP], equal_nan=True)
            enhanced = h.relative_rms(block, expected[a: a + HOP]) < h.PARITY
            kinds.append({(True, True): "either", (True, False): "bypassed", (False, True): "enhanced"}.get(
                (bypassed, enhanced), "other"))
        told = [k for k in kinds if k != "either"]
        runs = [k for i, k in enumerate(told) if i == 0 or told[i - 1] != k]
        self.assertEqual(runs, ["bypassed", "enhanced"], runs)
        self.assertGreater(kinds.count("enhanced"), 0.5 * RATE / HOP)
        # The network ran: the enhanced part is far from the input.
        tail = slice(kinds.index("enhanced") * HOP, len(kinds) * HOP)
        self.assertGreater(h.relative_rms(np.nan_to_num(stream[tail]), expected[tail]), 0.05)

    def run_file(self, filter_conf, latency, control_names):
        self.control_names = control_names
        x = h.noisy_speech(RATE, 1, seconds=3.0)
        # A block of NaN late in the file, after bypass is off: the filter
        # and the CLI both take it as silence and start the network over.
        x[int(2.4 * RATE): int(2.4 * RATE) + 333] = np.nan
        source = h.write(self.path("in.wav"), x, RATE)
        recording = self.record_through_filter(filter_conf, source, latency)
        self.check_recording(recording, latency)

    def test_lv2_virtual_source_records_the_cli_output(self):
        with open(SHIPPED) as f:
            self.run_file(with_input_tap(f.read()), h.lv2_latency(RATE), {})

    def test_ladspa_virtual_source_records_the_cli_output(self):
        with open(SHIPPED) as f:
            self.run_file(as_ladspa(with_input_tap(f.read()), h.LADSPA_DIR), h.ladspa_latency(RATE), LADSPA_NAMES)


if __name__ == "__main__":
    unittest.main()
