"""PyTorch twin of the library's deep-filtering network.

`forward` runs a whole spectrum sequence at once (as the library would run
it hop by hop from a reset), `step` runs one hop on a K-frame window with
explicit recurrent state, exactly like the engine. Parameters map one to one
onto the 201 tensors of the model file (`export_tensors`/`load_tensors`).
"""
import math
from typing import Dict, List, Optional

import numpy as np
import torch
import torch.nn.functional as Fn
from torch import nn

from . import dsp
from .configs import NetConfig
from .gru import gru_layer
from .modelfile import tensor_layout

BN_EPS = 1e-5


def activation(name: str, x: torch.Tensor) -> torch.Tensor:
    if name == "relu":
        return torch.relu(x)
    if name == "sigmoid":
        return torch.sigmoid(x)
    if name == "tanh":
        return torch.tanh(x)
    if name == "linear":
        return x
    raise ValueError(name)


def grouped_conv(x, w, fstride, fpad, groups):
    """conv2d whose depthwise single-frame cases (one input channel per group,
    kernel one frame long) are written as shifted multiply-adds; torch's CPU
    path for those is a slow per-group loop."""
    cout, cin_per_group, kt, kf = w.shape
    if cin_per_group != 1 or kt != 1 or groups != x.shape[1] or cout % groups:
        return Fn.conv2d(x, w, stride=(1, fstride), padding=(0, fpad), groups=groups)
    mult = cout // groups
    if mult > 1:
        x = x.repeat_interleave(mult, dim=1)
    if fpad:
        x = Fn.pad(x, (fpad, fpad))
    width = (x.shape[-1] - kf) // fstride + 1
    y = None
    for j in range(kf):
        term = x[..., j:j + fstride * (width - 1) + 1:fstride] * w[:, 0, 0, j].view(1, cout, 1, 1)
        y = term if y is None else y + term
    return y


class ConvNormAct(nn.Module):
    """Convolution (grouped when separable), optional pointwise 1x1, batch norm,
    activation. Time padding is done by the caller (only the input layers see
    more than one frame)."""

    def __init__(self, cfg: NetConfig, cin, cout, kernel, fstride=1, act="relu"):
        super().__init__()
        self.groups = cfg.groups(cin, cout)
        self.kernel = tuple(kernel)
        self.fstride = fstride
        self.act = act
        fan_in = cin // self.groups * kernel[0] * kernel[1]
        self.conv = nn.Parameter(torch.randn(cout, cin // self.groups, *kernel) / math.sqrt(fan_in))
        self.pointwise = (nn.Parameter(torch.randn(cout, cout, 1, 1) / math.sqrt(cout))
                          if cfg.uses_pointwise(cin, cout, kernel) else None)
        self.norm = nn.BatchNorm2d(cout, eps=BN_EPS)

    def forward(self, x):  # [B, Cin, T, F]
        x = grouped_conv(x, self.conv, self.fstride, self.kernel[1] // 2, self.groups)
        if self.pointwise is not None:
            x = Fn.conv2d(x, self.pointwise)
        return activation(self.act, self.norm(x))

    def tensors(self, name):
        out = {f"{name}.conv.weight": self.conv.reshape(self.conv.shape[0], -1)}
        if self.pointwise is not None:
            out[f"{name}.pointwise.weight"] = self.pointwise.reshape(self.pointwise.shape[0], -1)
        out.update(_norm_tensors(self.norm, f"{name}.norm"))
        return out


class PixelShuffleUp(nn.Module):
    def __init__(self, cfg: NetConfig, c):
        super().__init__()
        kt, kf = cfg.kernel
        self.c, self.kf = c, kf
        self.separable = cfg.separable
        if self.separable:
            self.conv = nn.Parameter(torch.randn(c, 1, kt, kf) / math.sqrt(kt * kf))
            self.pointwise = nn.Parameter(torch.randn(2 * c, c, 1, 1) / math.sqrt(c))
        else:
            self.conv = nn.Parameter(torch.randn(2 * c, c, kt, kf) / math.sqrt(c * kt * kf))
            self.pointwise = None
        self.norm = nn.BatchNorm2d(2 * c, eps=BN_EPS)

    def forward(self, x):  # [B, C, T, F] -> [B, C, T, 2F]
        x = Fn.pad(x, (self.kf // 2, self.kf // 2))
        x = grouped_conv(x, self.conv, 1, 0, self.c if self.separable else 1)
        if self.pointwise is not None:
            x = Fn.conv2d(x, self.pointwise)
        z = torch.relu(self.norm(x))
        b, _, t, f = z.shape
        # o[b, c, t, 2f + j] = z[b, j * C + c, t, f]
        return z.view(b, 2, self.c, t, f).permute(0, 2, 3, 4, 1).reshape(b, self.c, t, 2 * f)

    def tensors(self, name):
        out = {f"{name}.conv.weight": self.conv.reshape(self.conv.shape[0], -1)}
        if self.pointwise is not None:
            out[f"{name}.pointwise.weight"] = self.pointwise.reshape(self.pointwise.shape[0], -1)
        out.update(_norm_tensors(self.norm, f"{name}.norm"))
        return out


def _norm_tensors(bn: nn.BatchNorm2d, name):
    return {f"{name}.gamma": bn.weight, f"{name}.beta": bn.bias,
            f"{name}.mean": bn.running_mean, f"{name}.var": bn.running_var}


class GroupedLinear(nn.Module):
    """Block-diagonal linear map: output feature g * out/G + j reads only input
    features g * in/G .. (g + 1) * in/G - 1."""

    def __init__(self, fin, fout, groups):
        super().__init__()
        self.g, self.fin, self.fout = groups, fin // groups, fout // groups
        self.weight = nn.Parameter(torch.randn(groups, self.fin, self.fout) / math.sqrt(self.fin))
        self.bias = nn.Parameter(torch.zeros(groups, self.fout))

    def forward(self, x):  # [..., in]
        lead = x.shape[:-1]
        x = x.reshape(-1, self.g, self.fin).transpose(0, 1)  # [G, N, in/G]
        y = torch.baddbmm(self.bias.unsqueeze(1), x, self.weight)  # [G, N, out/G]
        return y.transpose(0, 1).reshape(*lead, self.g * self.fout)

    def tensors(self, name):
        out = {}
        for g in range(self.g):
            out[f"{name}.g{g}.weight"] = self.weight[g]
            out[f"{name}.g{g}.bias"] = self.bias[g]
        return out


class SqueezedGru(nn.Module):
    def __init__(self, fin, hidden, layers, groups, fout=None):
        super().__init__()
        self.hidden, self.layers = hidden, layers
        self.linear_in = GroupedLinear(fin, hidden, groups)
        s = 1.0 / math.sqrt(hidden)
        self.w_ih = nn.ParameterList([nn.Parameter(torch.empty(hidden, 3 * hidden).uniform_(-s, s))
                                      for _ in range(layers)])
        self.w_hh = nn.ParameterList([nn.Parameter(torch.empty(hidden, 3 * hidden).uniform_(-s, s))
                                      for _ in range(layers)])
        self.b_ih = nn.ParameterList([nn.Parameter(torch.empty(3 * hidden).uniform_(-s, s))
                                      for _ in range(layers)])
        self.b_hh = nn.ParameterList([nn.Parameter(torch.empty(3 * hidden).uniform_(-s, s))
                                      for _ in range(layers)])
        self.linear_out = GroupedLinear(hidden, fout, groups) if fout is not None else None

    def forward(self, x, state: Optional[torch.Tensor] = None):
        """x [B, T, in]; state [layers, B, H] or None (zeros). Returns y, new state."""
        x = torch.relu(self.linear_in(x))
        b = x.shape[0]
        if state is None:
            state = x.new_zeros(self.layers, b, self.hidden)
        finals = []
        for l in range(self.layers):
            x, h = gru_layer(x, state[l], self.w_ih[l], self.w_hh[l], self.b_ih[l], self.b_hh[l])
            finals.append(h)
        new_state = torch.stack(finals) if finals else state
        if self.linear_out is not None:
            x = torch.relu(self.linear_out(x))
        return x, new_state

    def tensors(self, name):
        out = self.linear_in.tensors(f"{name}.linear_in")
        for l in range(self.layers):
            p = f"{name}.gru.l{l}"
            out[f"{p}.weight_ih"] = self.w_ih[l]
            out[f"{p}.weight_hh"] = self.w_hh[l]
            out[f"{p}.bias_ih"] = self.b_ih[l]
            out[f"{p}.bias_hh"] = self.b_hh[l]
        if self.linear_out is not None:
            out.update(self.linear_out.tensors(f"{name}.linear_out"))
        return out


class DfNet(nn.Module):
    def __init__(self, cfg: NetConfig):
        super().__init__()
        cfg.check()
        self.cfg = cfg
        F, E, D, K = cfg.num_bins, cfg.erb_bands, cfg.df_bins, cfg.df_order
        C, H, G = cfg.channels, cfg.embedding_size, cfg.linear_groups
        min_width = 2 if cfg.native_sample_rate <= 16000 else 3
        fb, inv, _ = dsp.erb_matrices(F, cfg.native_sample_rate, E, min_width)
        self.register_buffer("erb_filterbank", torch.from_numpy(fb))
        self.register_buffer("erb_inverse", torch.from_numpy(inv))
        k, ki = cfg.kernel, cfg.input_kernel
        self.erb_conv0 = ConvNormAct(cfg, 1, C, ki)
        self.erb_conv1 = ConvNormAct(cfg, C, C, k, 2)
        self.erb_conv2 = ConvNormAct(cfg, C, C, k, 2)
        self.erb_conv3 = ConvNormAct(cfg, C, C, k, 1)
        self.df_conv0 = ConvNormAct(cfg, 2, C, ki)
        self.df_conv1 = ConvNormAct(cfg, C, C, k, 2)
        self.df_embedding = GroupedLinear(C * D // 2, C * E // 4, G)
        self.encoder_gru = SqueezedGru(2 * C * E // 4, H, cfg.encoder_gru_layers, G)
        self.erb_gru = SqueezedGru(H, H, cfg.erb_gru_layers, G, fout=C * E // 4)
        self.erb_path3 = ConvNormAct(cfg, C, C, (1, 1))
        self.erb_up3 = ConvNormAct(cfg, C, C, k)
        self.erb_path2 = ConvNormAct(cfg, C, C, (1, 1))
        self.erb_up2 = PixelShuffleUp(cfg, C)
        self.erb_path1 = ConvNormAct(cfg, C, C, (1, 1))
        self.erb_up1 = PixelShuffleUp(cfg, C)
        self.erb_path0 = ConvNormAct(cfg, C, C, (1, 1))
        self.erb_out = ConvNormAct(cfg, C, 1, k, act=cfg.mask_activation)
        self.df_gru = SqueezedGru(H, H, cfg.df_gru_layers, G)
        self.df_path = ConvNormAct(cfg, C, 2 * K, (1, 1))
        self.df_out = GroupedLinear(H, D * 2 * K, G)
        # Start close to "pass everything": band gains near 1 and a deep filter
        # that is nearly the identity (tap of the current frame 1 + 0i, the
        # skip path near 0), so training starts from the noisy input rather
        # than from random filters.
        with torch.no_grad():
            self.erb_out.norm.bias.fill_(2.0)
            self.df_path.norm.weight.fill_(0.01)
            self.df_out.weight.mul_(0.1)
            bias = torch.zeros(D, 2 * K)
            bias[:, 2 * cfg.current_frame] = math.atanh(0.99) if cfg.df_activation == "tanh" else 1.0
            self.df_out.bias.copy_(bias.reshape(self.df_out.bias.shape))
        self.wnorm = float(np.float32(cfg.wnorm))

    # --- pieces shared by the sequence and the streaming forms -------------

    def _features(self, xq):
        """xq [B, 2, F, W] (normalised) -> band features [B, 1, W, E], spectrum features [B, 2, W, D]."""
        power = xq[:, 0] ** 2 + xq[:, 1] ** 2  # [B, F, W]
        bands = torch.matmul(power.transpose(1, 2), self.erb_filterbank)
        erb = (10.0 * torch.log10(bands + 1e-10) / 40.0).unsqueeze(1)
        spec = xq[:, :, :self.cfg.df_bins].permute(0, 1, 3, 2)
        return erb, spec

    def _network(self, erb_feat, spec_feat, states):
        """Everything from the input convolutions to the mask and coefficients.
        erb_feat [B, 1, T + kt - 1, E], spec_feat [B, 2, T + kt - 1, D].
        Returns mask [B, 1, T, E], coefficients [B, T, D, 2K], new states."""
        e0 = self.erb_conv0(erb_feat)
        e1 = self.erb_conv1(e0)
        e2 = self.erb_conv2(e1)
        e3 = self.erb_conv3(e2)
        c0 = self.df_conv0(spec_feat)
        c1 = self.df_conv1(c0)
        b, ch, t, _ = c1.shape
        c_emb = torch.relu(self.df_embedding(c1.permute(0, 2, 3, 1).reshape(b, t, -1)))
        e_emb = e3.permute(0, 2, 3, 1).reshape(b, t, -1)
        s_enc, s_erb, s_df = states if states is not None else (None, None, None)
        emb, s_enc = self.encoder_gru(torch.cat([e_emb, c_emb], dim=-1), s_enc)
        # band decoder
        x, s_erb = self.erb_gru(emb, s_erb)
        x = x.reshape(b, t, self.cfg.erb_bands // 4, ch).permute(0, 3, 1, 2)
        x = self.erb_up3(self.erb_path3(e3) + x)
        x = self.erb_up2(self.erb_path2(e2) + x)
        x = self.erb_up1(self.erb_path1(e1) + x)
        mask = self.erb_out(self.erb_path0(e0) + x)
        # deep-filter decoder
        c, s_df = self.df_gru(emb, s_df)
        p = self.df_path(c0).permute(0, 2, 3, 1)  # [B, T, D, 2K]
        y = activation(self.cfg.df_activation, self.df_out(c))
        coefs = y.reshape(b, t, self.cfg.df_bins, 2 * self.cfg.df_order) + p
        return mask, coefs, (s_enc, s_erb, s_df)

    def _apply(self, mask, coefs, windows, current):
        """mask [B, 1, T, E]; coefs [B, T, D, 2K]; windows [B, 2, D, T, K] (oldest tap first);
        current [B, 2, F, T] normalised current frames -> [B, 2, F, T] normalised output."""
        D, K = self.cfg.df_bins, self.cfg.df_order
        cr = coefs[..., 0::2].permute(0, 2, 1, 3)  # [B, D, T, K]
        ci = coefs[..., 1::2].permute(0, 2, 1, 3)
        xr, xi = windows[:, 0], windows[:, 1]
        yr = (cr * xr - ci * xi).sum(-1)
        yi = (cr * xi + ci * xr).sum(-1)
        y = torch.stack([yr, yi], dim=1)  # [B, 2, D, T]
        z = torch.cat([y, current[:, :, D:]], dim=2)
        gains = torch.matmul(mask.squeeze(1).clamp(min=1e-4), self.erb_inverse)  # [B, T, F]
        return z * gains.transpose(1, 2).unsqueeze(1)

    # --- whole sequences ---------------------------------------------------

    def forward(self, spec, states=None, return_mask=False):
        """spec [B, 2, F, T]: spectra of T consecutive hops, the first right after a reset.
        Returns [B, 2, F, T]: output t is what the library returns at hop t, the
        enhanced frame t - lookahead (the first `lookahead` outputs belong to the
        silence before the start)."""
        cfg = self.cfg
        K, c, s, e = cfg.df_order, cfg.current_frame, cfg.feature_start, cfg.feature_end
        T = spec.shape[-1]
        xq = Fn.pad(spec * self.wnorm, (K - 1, 0))  # frame j of xq is input frame j - (K - 1)
        # hop n's window is xq frames n .. n + K - 1; its features frames n + s .. n + e - 1
        erb, sp = self._features(xq[..., s:s + T + (e - s) - 1])
        mask, coefs, states = self._network(erb, sp, states)
        windows = xq[:, :, :cfg.df_bins].unfold(-1, K, 1)  # [B, 2, D, T, K]
        out = self._apply(mask, coefs, windows, xq[..., c:c + T]) / self.wnorm
        if return_mask:
            return out, mask, states
        return out

    # --- one hop, as the engine runs it ---------------------------------------

    @torch.no_grad()
    def step(self, window, states):
        """window [1, 2, F, K] of raw spectra (slot K - 1 newest) -> output frame [1, 2, F], states."""
        cfg = self.cfg
        x = window * self.wnorm
        erb, sp = self._features(x[..., cfg.feature_start:cfg.feature_end])
        mask, coefs, states = self._network(erb, sp, states)
        windows = x[:, :, :cfg.df_bins].unsqueeze(3)  # [1, 2, D, 1, K]
        out = self._apply(mask, coefs, windows, x[..., cfg.current_frame:cfg.current_frame + 1])
        return out[..., 0] / self.wnorm, states

    # --- model-file tensors -------------------------------------------------

    def named_file_tensors(self) -> Dict[str, torch.Tensor]:
        out = {"erb_filterbank": self.erb_filterbank, "erb_inverse": self.erb_inverse}
        for name in ("erb_conv0", "erb_conv1", "erb_conv2", "erb_conv3", "df_conv0", "df_conv1",
                     "df_embedding", "encoder_gru", "erb_gru", "erb_path3", "erb_up3", "erb_path2",
                     "erb_up2", "erb_path1", "erb_up1", "erb_path0", "erb_out", "df_gru", "df_path",
                     "df_out"):
            out.update(getattr(self, name).tensors(name))
        return out

    def export_tensors(self) -> Dict[str, np.ndarray]:
        tensors = self.named_file_tensors()
        layout = tensor_layout(self.cfg)
        if set(tensors) != {n for n, _ in layout}:
            raise AssertionError(f"twin and file layout differ: {set(tensors) ^ {n for n, _ in layout}}")
        result = {}
        for name, shape in layout:
            arr = tensors[name].detach().cpu().float().numpy()
            if list(arr.shape) != list(shape):
                raise AssertionError(f"{name}: twin shape {list(arr.shape)} vs file {shape}")
            result[name] = np.ascontiguousarray(arr)
        return result

    @torch.no_grad()
    def load_tensors(self, arrays: Dict[str, np.ndarray]) -> None:
        for name, t in self.named_file_tensors().items():
            src = torch.from_numpy(np.asarray(arrays[name], dtype=np.float32))
            t.copy_(src.reshape(t.shape))
