"""Generated backgrounds for the noise the corpus lacks: stationary coloured
noise, low rumble, engines, fans and ventilation, mains hum, and babble.

Every generator takes the mixer's numpy Generator, the sample rate and a
length in samples, draws whatever it leaves unset from that Generator only
(so a batch stays reproducible from the Generator's state), and returns
float32 samples at unit RMS; the mixer sets the level. Each costs a few
milliseconds per 3 s at 48 kHz: shaped noise is one inverse FFT of a random
spectrum, and harmonic series are read from a one-period wavetable at a
running phase, whatever the number of harmonics.
"""
import numpy as np

LOWEST_HZ = 20.0          # shaped spectra are held flat below this (no subsonic build-up, no DC)
TABLE_LENGTH = 8192       # samples per period of a harmonic wavetable
HIGHEST_HARMONIC_HZ = 8000.0


def _unit_rms(x: np.ndarray) -> np.ndarray:
    return (x / (np.sqrt(np.mean(np.square(x, dtype=np.float64))) + 1e-12)).astype(np.float32)


def _freqs(rate: int, n: int) -> np.ndarray:
    return np.fft.rfftfreq(n, 1.0 / rate)


def _gaussian_spectrum(rng, n: int) -> np.ndarray:
    """The spectrum of n samples of white Gaussian noise (unit power per bin)."""
    z = rng.standard_normal((2, n // 2 + 1))
    return (z[0] + 1j * z[1]) * np.sqrt(0.5)


def _shaped(rng, rate: int, n: int, power: np.ndarray) -> np.ndarray:
    """Gaussian noise whose power per bin is `power` (DC removed)."""
    spec = _gaussian_spectrum(rng, n) * np.sqrt(power)
    spec[0] = 0.0
    return np.fft.irfft(spec, n)


def slope_power(freqs: np.ndarray, slope_db_per_octave: float, knee_hz: float = LOWEST_HZ) -> np.ndarray:
    """Power density falling (or rising) by the slope per octave above the
    knee and flat below it."""
    return (np.maximum(freqs, knee_hz) / 1000.0) ** (slope_db_per_octave / (10.0 * np.log10(2.0)))


def slow_curve(rng, rate: int, n: int, seconds_per_knot: float) -> np.ndarray:
    """A slowly wandering curve in [-1, 1]: random knots every
    `seconds_per_knot`, joined linearly."""
    step = max(1.0, seconds_per_knot * rate)
    knots = rng.uniform(-1.0, 1.0, int(n / step) + 2)
    return np.interp(np.arange(n) / step, np.arange(len(knots)), knots)


def harmonic_series(cycles: np.ndarray, amplitudes: np.ndarray, phases: np.ndarray) -> np.ndarray:
    """sum_k amplitudes[k-1] * cos(2 pi k cycles + phases[k-1]) for a running
    phase `cycles` (in periods), read from one period's wavetable with linear
    interpolation: the cost does not grow with the number of harmonics, and
    the interpolation's error is periodic in the phase too, so it only adds
    to the same harmonics."""
    spec = np.zeros(TABLE_LENGTH // 2 + 1, dtype=complex)
    spec[1:len(amplitudes) + 1] = amplitudes * np.exp(1j * phases) * (TABLE_LENGTH / 2.0)
    table = np.fft.irfft(spec, TABLE_LENGTH)
    table = np.append(table, table[0])
    pos = np.mod(cycles, 1.0) * TABLE_LENGTH
    i = pos.astype(np.int64)
    frac = pos - i
    return table[i] + frac * (table[i + 1] - table[i])


def _harmonic_count(rate: int, top_hz: float, f0_max: float) -> int:
    """Harmonics below top_hz, 8 kHz and 0.45 of the rate (no aliasing while
    the fundamental wanders up to f0_max), at least the fundamental."""
    limit = min(0.45 * rate, HIGHEST_HARMONIC_HZ, top_hz)
    return max(1, min(int(limit / f0_max), TABLE_LENGTH // 2 - 1))


def coloured(rng, rate: int, n: int, slope_db_per_octave: float = None) -> np.ndarray:
    """Stationary noise whose power density changes by a random -6..+3 dB per
    octave (white 0, pink -3, brown -6), flat below 20 Hz."""
    if slope_db_per_octave is None:
        slope_db_per_octave = rng.uniform(-6.0, 3.0)
    return _unit_rms(_shaped(rng, rate, n, slope_power(_freqs(rate, n), slope_db_per_octave)))


def rumble(rng, rate: int, n: int, cutoff_hz: float = None) -> np.ndarray:
    """Low rumble (a road under a car, a building's machinery): flat noise
    from 20 Hz up to a cutoff of 40-200 Hz, falling 24 dB per octave above
    it, its level drifting by up to +-6 dB over about a second."""
    if cutoff_hz is None:
        cutoff_hz = rng.uniform(40.0, 200.0)
    f = _freqs(rate, n)
    highpass = 1.0 / (1.0 + (LOWEST_HZ / np.maximum(f, 1.0)) ** 4)
    x = _shaped(rng, rate, n, highpass / (1.0 + (f / cutoff_hz) ** 8))
    drift_db = rng.uniform(0.0, 6.0) * slow_curve(rng, rate, n, rng.uniform(0.5, 2.0))
    return _unit_rms(x * 10.0 ** (drift_db / 20.0))


def firing_hz(rpm: float, cylinders: int) -> float:
    """Firing frequency of a four-stroke engine: each cylinder fires once
    every two revolutions, so `cylinders` / 2 firings per revolution."""
    return rpm / 60.0 * cylinders / 2.0


def engine(rng, rate: int, n: int, rpm: float = None, cylinders: int = None,
           wander: float = None) -> np.ndarray:
    """An engine heard from inside or beside a vehicle: the harmonic series
    of the firing frequency (firing_hz; the fundamental is the strongest
    line, harmonic k about k^-0.7..k^-1.6 of it with +-4 dB spread, up to
    8 kHz), the speed wandering by up to `wander` (1-6 %) around `rpm`
    (600-4500) over half a second to two, over broadband noise 10-30 dB down."""
    if rpm is None:
        rpm = rng.uniform(600.0, 4500.0)
    if cylinders is None:
        cylinders = int(rng.choice([3, 4, 4, 6, 8]))
    if wander is None:
        wander = rng.uniform(0.01, 0.06)
    f0 = firing_hz(rpm, cylinders)
    inst = f0 * (1.0 + wander * slow_curve(rng, rate, n, rng.uniform(0.5, 2.0)))
    cycles = np.cumsum(inst) / rate
    k = np.arange(1, _harmonic_count(rate, HIGHEST_HARMONIC_HZ, f0 * (1.0 + wander)) + 1)
    amplitudes = k ** -rng.uniform(0.7, 1.6) * 10.0 ** (rng.uniform(-4.0, 0.0, len(k)) / 20.0)
    amplitudes[0] = 1.0  # the firing frequency itself leads the series
    x = _unit_rms(harmonic_series(cycles, amplitudes, rng.uniform(0.0, 2.0 * np.pi, len(k))))
    broadband = _unit_rms(_shaped(rng, rate, n, slope_power(_freqs(rate, n), rng.uniform(-9.0, -3.0), 100.0)))
    return _unit_rms(x + broadband * 10.0 ** (-rng.uniform(10.0, 30.0) / 20.0))


def blade_pass_hz(rpm: float, blades: int) -> float:
    """A fan's blade-pass frequency: each blade passes once per revolution."""
    return rpm / 60.0 * blades


def fan(rng, rate: int, n: int, rpm: float = None, blades: int = None) -> np.ndarray:
    """A fan or ventilation: broadband noise flat up to a knee of 100-600 Hz
    and falling 2-6 dB per octave above it, with 1-4 tonal lines at the
    blade-pass frequency (blade_pass_hz; rpm 500-3000, 3-9 blades) and its
    harmonics, each 3-15 dB above the broadband power within 20 Hz of it and
    slightly unsteady (spread over 0.1-0.5 % of its frequency)."""
    if rpm is None:
        rpm = rng.uniform(500.0, 3000.0)
    if blades is None:
        blades = int(rng.integers(3, 10))
    f = _freqs(rate, n)
    power = slope_power(f, rng.uniform(-6.0, -2.0), rng.uniform(100.0, 600.0))
    spec = _gaussian_spectrum(rng, n) * np.sqrt(power)
    spec[0] = 0.0
    bpf = blade_pass_hz(rpm, blades)
    bin_hz = rate / n
    for m in range(1, int(rng.integers(1, 5)) + 1):
        centre = m * bpf
        if centre >= 0.45 * rate:
            break
        sigma = max(centre * rng.uniform(0.001, 0.005), 0.5 * bin_hz)
        lo, hi = int((centre - 4 * sigma) / bin_hz), int(np.ceil((centre + 4 * sigma) / bin_hz)) + 1
        bins = np.arange(max(lo, 1), min(hi, len(f)))
        shape = np.exp(-0.5 * ((f[bins] - centre) / sigma) ** 2)
        shape /= np.sqrt(np.sum(shape ** 2))
        # tone power = broadband power over 20 Hz around it, raised 3-15 dB
        tone_power = np.interp(centre, f, power) * (20.0 / bin_hz) * 10.0 ** (rng.uniform(3.0, 15.0) / 10.0)
        phases = np.exp(1j * rng.uniform(0.0, 2.0 * np.pi, len(bins)))
        spec[bins] += np.sqrt(tone_power) * shape * phases
    return _unit_rms(np.fft.irfft(spec, n))


def hum(rng, rate: int, n: int, mains_hz: float = None) -> np.ndarray:
    """Mains hum and buzz: 50 or 60 Hz (drifting by up to 0.1 Hz) with
    harmonics up to 1-3 kHz, falling as k^-0.5..k^-2 with the even ones
    0-12 dB weaker or stronger than the odd (transformers, rectifiers and
    ground loops differ)."""
    if mains_hz is None:
        mains_hz = 50.0 if rng.random() < 0.5 else 60.0
    f0 = mains_hz + rng.uniform(-0.1, 0.1)
    k = np.arange(1, _harmonic_count(rate, rng.uniform(1000.0, 3000.0), f0) + 1)
    amplitudes = k ** -rng.uniform(0.5, 2.0) * 10.0 ** (rng.uniform(-6.0, 0.0, len(k)) / 20.0)
    amplitudes[1::2] *= 10.0 ** (rng.uniform(-12.0, 12.0) / 20.0)
    cycles = f0 * np.arange(n) / rate
    return _unit_rms(harmonic_series(cycles, amplitudes, rng.uniform(0.0, 2.0 * np.pi, len(k))))


def babble(rng, rate: int, n: int, draw_voice, voices: int = None) -> np.ndarray:
    """3-8 people talking at once: `draw_voice(rng, n)` gives one voice (the
    mixer draws them from the training speech, never the target's speaker),
    each added at 0.5-1 of its level."""
    if voices is None:
        voices = int(rng.integers(3, 9))
    out = np.zeros(n, dtype=np.float64)
    for _ in range(voices):
        out += draw_voice(rng, n) * rng.uniform(0.5, 1.0)
    return _unit_rms(out)


# name: generator(rng, rate, n); babble is wired by the mixer (it needs speech)
GENERATORS = {
    "coloured": coloured,
    "rumble": rumble,
    "engine": engine,
    "fan": fan,
    "hum": hum,
}


def cost_report(rate: int = 48000, seconds: float = 3.0, repeats: int = 15) -> str:
    """Milliseconds of CPU per example of each generator (best of `repeats`,
    since other work on the machine only ever adds time). Run it as training
    runs, with tcmalloc in LD_PRELOAD: with glibc's allocator each fresh
    array of this size is new pages, and faulting them in costs 3-8 times
    the arithmetic on some virtual machines."""
    import time
    rng = np.random.default_rng(0)
    n = int(seconds * rate)
    lines = []
    for name, generate in GENERATORS.items():
        best = float("inf")
        for _ in range(repeats):
            start = time.process_time()
            generate(rng, rate, n)
            best = min(best, time.process_time() - start)
        lines.append(f"{name:9s} {best * 1e3:6.1f} ms per {seconds:g} s at {rate} Hz")
    return "\n".join(lines)


if __name__ == "__main__":
    print(cost_report())
