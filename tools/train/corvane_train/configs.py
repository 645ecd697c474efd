"""Hyper-parameters of the models the library embeds, and derived layer sizes."""
from dataclasses import dataclass, field, replace
from math import gcd
from typing import Optional


@dataclass(frozen=True)
class NetConfig:
    model_id: str
    network_index: int          # 1 for the 16 kHz model, 2 for the 48 kHz ones
    native_sample_rate: int
    num_bins: int
    fft_size: int
    hop_size: int
    channels: int
    embedding_size: int
    state_bytes: int
    stack_arena_bytes: int
    heap_arena_bytes: int
    default_level: Optional[float] = None
    secondary_mix: Optional[float] = None
    lookahead_hops: int = 2
    erb_bands: int = 32
    df_bins: int = 96
    df_order: int = 5
    df_lookahead: int = 2
    conv_lookahead: int = 2
    input_kernel: tuple = (3, 3)
    kernel: tuple = (1, 3)
    separable: bool = True
    encoder_gru_layers: int = 1
    erb_gru_layers: int = 2
    df_gru_layers: int = 2
    linear_groups: int = 8
    mask_activation: str = "sigmoid"
    df_activation: str = "tanh"

    # Window indices of the streaming forward pass.
    @property
    def current_frame(self) -> int:
        return self.df_order - self.df_lookahead - 1

    @property
    def feature_end(self) -> int:
        return self.current_frame + 1 + self.conv_lookahead

    @property
    def feature_start(self) -> int:
        return self.feature_end - self.input_kernel[0]

    @property
    def wnorm(self) -> float:
        return (2.0 * self.hop_size) / float(self.fft_size * self.fft_size)

    def groups(self, cin: int, cout: int) -> int:
        return gcd(cin, cout) if self.separable else 1

    def uses_pointwise(self, cin: int, cout: int, kernel) -> bool:
        return self.separable and self.groups(cin, cout) > 1 and tuple(kernel) != (1, 1)

    def check(self) -> None:
        c = self.current_frame
        assert self.df_lookahead < self.df_order
        assert self.conv_lookahead <= self.df_lookahead
        assert self.feature_start >= 0
        assert self.erb_bands % 4 == 0 and self.df_bins % 2 == 0
        assert self.lookahead_hops == self.df_lookahead
        assert self.kernel[0] == 1, "per-frame layers must not look across time"
        assert 1 <= self.linear_groups <= 8
        assert self.num_bins == self.fft_size // 2 + 1
        assert c >= 0


PLOVER_L = NetConfig(
    model_id="plover-l-16khz-dtv5nvgu-v20", network_index=1, native_sample_rate=16000,
    num_bins=161, fft_size=320, hop_size=160, channels=128, embedding_size=512,
    state_bytes=10240, stack_arena_bytes=80832, heap_arena_bytes=180608, default_level=0.6)

WREN_L = NetConfig(
    model_id="wren-l-48khz-7n1r44ri-v23", network_index=2, native_sample_rate=48000,
    num_bins=481, fft_size=960, hop_size=480, channels=128, embedding_size=512,
    state_bytes=10240, stack_arena_bytes=108992, heap_arena_bytes=180608)

WREN_S = NetConfig(
    model_id="wren-s-48khz-kg8kp9qm-v52", network_index=2, native_sample_rate=48000,
    num_bins=481, fft_size=960, hop_size=480, channels=64, embedding_size=256,
    state_bytes=5120, stack_arena_bytes=75712, heap_arena_bytes=90496)

CATALOGUE = {"plover-l": PLOVER_L, "wren-l": WREN_L, "wren-s": WREN_S}


STAGE_RATES = (16000, 48000)


def _khz(rate: int) -> str:
    return f"-{rate // 1000}khz-"


def at_rate(cfg: NetConfig, rate: int) -> NetConfig:
    """`cfg`'s layers at another sample rate, for a training stage.

    Bins stay 50 Hz wide (20 ms frames, 10 ms hop) at every rate, so the ERB
    bands and deep-filter bins keep their count and every layer its shape;
    only the fixed band filterbanks differ. A file of such a stage carries the
    catalogue identifier with the rate changed ("wren-s-16khz-..."), which no
    catalogue model has, and warm-starts the catalogue model (`--init`)."""
    if rate == cfg.native_sample_rate:
        return cfg
    if rate not in STAGE_RATES:
        raise ValueError(f"a training stage runs at {' or '.join(map(str, STAGE_RATES))} Hz, not {rate}")
    fft = rate // 50
    rated = replace(cfg, model_id=cfg.model_id.replace(_khz(cfg.native_sample_rate), _khz(rate), 1),
                    network_index=1 if rate <= 16000 else 2, native_sample_rate=rate,
                    num_bins=fft // 2 + 1, fft_size=fft, hop_size=rate // 100)
    # The working memory a rate needs: the most any catalogue model at that
    # rate or this model at its own rate asks for.
    peers = [c for c in CATALOGUE.values() if c.native_sample_rate == rate] + [cfg]
    return replace(rated, stack_arena_bytes=max(c.stack_arena_bytes for c in peers),
                   heap_arena_bytes=max(c.heap_arena_bytes for c in peers))


def by_name(name: str) -> NetConfig:
    """A catalogue model by alias or identifier; an identifier with another
    rate names that model's training stage at the rate (see `at_rate`)."""
    key = name.lower().replace("_", "-")
    for alias, cfg in CATALOGUE.items():
        if key in (alias, alias.replace("-", ""), cfg.model_id):
            return cfg
        for stage in (at_rate(cfg, rate) for rate in STAGE_RATES if rate != cfg.native_sample_rate):
            if key == stage.model_id:
                return stage
    raise KeyError(f"unknown model {name!r}; known: {', '.join(CATALOGUE)}")
