"""A plain numpy reading of the engine's per-hop forward pass, working on the
tensors of a model file exactly as the engine lays them out (flattened
convolution weights, input-major linear weights, r/z/n GRU column blocks).
Written independently of the PyTorch twin so that tests can catch a twin
whose export does not mean what the engine computes."""
import numpy as np

EPS = 1e-5


def act(name, x):
    return {"relu": lambda v: np.maximum(v, 0), "sigmoid": lambda v: 1 / (1 + np.exp(-v)),
            "tanh": np.tanh, "linear": lambda v: v}[name](x)


def conv(x, w_flat, cout, groups, kernel, fstride, fpad):
    """x [Cin, T, Fr] -> [Cout, T - kt + 1, (Fr + 2 fpad - kf) // fstride + 1], no time padding."""
    cin, t, fr = x.shape
    kt, kf = kernel
    w = w_flat.reshape(cout, cin // groups, kt, kf)
    xp = np.pad(x, ((0, 0), (0, 0), (fpad, fpad)))
    ot, of = t - kt + 1, (fr + 2 * fpad - kf) // fstride + 1
    out = np.zeros((cout, ot, of))
    ipg, opg = cin // groups, cout // groups
    for o in range(cout):
        g = o // opg
        for c in range(ipg):
            for i in range(kt):
                for j in range(kf):
                    out[o] += w[o, c, i, j] * xp[g * ipg + c, i:i + ot, j:j + fstride * (of - 1) + 1:fstride]
    return out


def batch_norm(t, name, x):
    scale = t[f"{name}.gamma"] / np.sqrt(t[f"{name}.var"] + EPS)
    shift = t[f"{name}.beta"] - t[f"{name}.mean"] * scale
    return x * scale[:, None, None] + shift[:, None, None]


def conv_norm_act(cfg, t, name, x, cin, cout, kernel, fstride=1, activation="relu"):
    g = cfg.groups(cin, cout)
    y = conv(x, t[f"{name}.conv.weight"], cout, g, kernel, fstride, kernel[1] // 2)
    if cfg.uses_pointwise(cin, cout, kernel):
        y = np.einsum("oc,ctf->otf", t[f"{name}.pointwise.weight"], y)
    return act(activation, batch_norm(t, f"{name}.norm", y))


def pixel_shuffle(cfg, t, name, x):
    c = x.shape[0]
    kf = cfg.kernel[1]
    y = conv(x, t[f"{name}.conv.weight"], c, c, cfg.kernel, 1, kf // 2)
    y = np.einsum("oc,ctf->otf", t[f"{name}.pointwise.weight"], y)
    z = np.maximum(batch_norm(t, f"{name}.norm", y), 0)
    out = np.zeros((c, z.shape[1], 2 * z.shape[2]))
    for j in range(2):
        out[:, :, j::2] = z[j * c:(j + 1) * c]
    return out


def grouped_linear(cfg, t, name, x):
    g = cfg.linear_groups
    ip = x.shape[-1] // g
    return np.concatenate([x[g_ * ip:(g_ + 1) * ip] @ t[f"{name}.g{g_}.weight"] + t[f"{name}.g{g_}.bias"]
                           for g_ in range(g)])


def squeezed_gru(cfg, t, name, x, state, layers, has_out):
    x = np.maximum(grouped_linear(cfg, t, f"{name}.linear_in", x), 0)
    for l in range(layers):
        p = f"{name}.gru.l{l}"
        h = state[l]
        gi = x @ t[f"{p}.weight_ih"] + t[f"{p}.bias_ih"]
        gh = h @ t[f"{p}.weight_hh"] + t[f"{p}.bias_hh"]
        n_ = h.shape[0]
        r = 1 / (1 + np.exp(-(gi[:n_] + gh[:n_])))
        z = 1 / (1 + np.exp(-(gi[n_:2 * n_] + gh[n_:2 * n_])))
        n = np.tanh(gi[2 * n_:] + r * gh[2 * n_:])
        h = z * h + (1 - z) * n
        state[l] = h
        x = h
    if has_out:
        x = np.maximum(grouped_linear(cfg, t, f"{name}.linear_out", x), 0)
    return x


class ReferenceRunner:
    def __init__(self, cfg, tensors):
        self.cfg, self.t = cfg, {k: v.astype(np.float64) for k, v in tensors.items()}
        H = cfg.embedding_size
        self.window = np.zeros((2, cfg.num_bins, cfg.df_order))
        self.states = {"encoder_gru": np.zeros((cfg.encoder_gru_layers, H)),
                       "erb_gru": np.zeros((cfg.erb_gru_layers, H)),
                       "df_gru": np.zeros((cfg.df_gru_layers, H))}

    def process(self, frame):
        """frame [2, F] (re, im) -> enhanced frame [2, F]."""
        cfg, t = self.cfg, self.t
        C, E, D, K = cfg.channels, cfg.erb_bands, cfg.df_bins, cfg.df_order
        self.window = np.concatenate([self.window[:, :, 1:], frame[:, :, None]], axis=2)
        w = cfg.wnorm
        X = self.window * w
        S = X[:, :, cfg.feature_start:cfg.feature_end]
        power = (S[0] ** 2 + S[1] ** 2).T  # [W, F]
        feat = (10 * np.log10(power @ t["erb_filterbank"] + 1e-10) / 40)[None]  # [1, W, E]
        spec = S[:, :D, :].transpose(0, 2, 1)  # [2, W, D]
        e0 = conv_norm_act(cfg, t, "erb_conv0", feat, 1, C, cfg.input_kernel)
        e1 = conv_norm_act(cfg, t, "erb_conv1", e0, C, C, cfg.kernel, 2)
        e2 = conv_norm_act(cfg, t, "erb_conv2", e1, C, C, cfg.kernel, 2)
        e3 = conv_norm_act(cfg, t, "erb_conv3", e2, C, C, cfg.kernel, 1)
        c0 = conv_norm_act(cfg, t, "df_conv0", spec, 2, C, cfg.input_kernel)
        c1 = conv_norm_act(cfg, t, "df_conv1", c0, C, C, cfg.kernel, 2)
        c_emb = np.maximum(grouped_linear(cfg, t, "df_embedding", c1[:, 0, :].T.reshape(-1)), 0)
        e_emb = e3[:, 0, :].T.reshape(-1)
        emb = squeezed_gru(cfg, t, "encoder_gru", np.concatenate([e_emb, c_emb]),
                           self.states["encoder_gru"], cfg.encoder_gru_layers, False)
        x = squeezed_gru(cfg, t, "erb_gru", emb, self.states["erb_gru"], cfg.erb_gru_layers, True)
        x = x.reshape(E // 4, C).T[:, None, :]
        x = conv_norm_act(cfg, t, "erb_up3", conv_norm_act(cfg, t, "erb_path3", e3, C, C, (1, 1)) + x,
                          C, C, cfg.kernel)
        x = pixel_shuffle(cfg, t, "erb_up2", conv_norm_act(cfg, t, "erb_path2", e2, C, C, (1, 1)) + x)
        x = pixel_shuffle(cfg, t, "erb_up1", conv_norm_act(cfg, t, "erb_path1", e1, C, C, (1, 1)) + x)
        mask = conv_norm_act(cfg, t, "erb_out", conv_norm_act(cfg, t, "erb_path0", e0, C, C, (1, 1)) + x,
                             C, 1, cfg.kernel, activation=cfg.mask_activation)[0, 0]  # [E]
        c = squeezed_gru(cfg, t, "df_gru", emb, self.states["df_gru"], cfg.df_gru_layers, False)
        p = conv_norm_act(cfg, t, "df_path", c0, C, 2 * K, (1, 1))[:, 0, :].T  # [D, 2K]
        y = act(cfg.df_activation, grouped_linear(cfg, t, "df_out", c)).reshape(D, 2 * K) + p
        out_re = np.zeros(D)
        out_im = np.zeros(D)
        for k in range(K):
            cr, ci = y[:, 2 * k], y[:, 2 * k + 1]
            xr, xi = X[0, :D, k], X[1, :D, k]
            out_re += cr * xr - ci * xi
            out_im += cr * xi + ci * xr
        cur = cfg.current_frame
        Z = np.stack([np.concatenate([out_re, X[0, D:, cur]]), np.concatenate([out_im, X[1, D:, cur]])])
        gains = np.maximum(mask, 1e-4) @ t["erb_inverse"]
        return Z * gains / w
