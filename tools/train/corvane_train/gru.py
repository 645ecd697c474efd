"""GRU recurrence as a custom autograd function.

The input projection (x . W_ih + b_ih) for all time steps is one large matrix
product done by ordinary autograd; only the sequential part runs here, with a
hand-written backward pass that replays the saved gates in reverse and
gathers the weight gradients in one product at the end. This is several
times faster on the CPU than autograd over a Python loop of small ops.

Gate order r, z, n in the 3H columns; n = tanh(gi_n + r * (h W_hn + b_hn));
h' = z * h + (1 - z) * n.
"""
import torch


class GruRecurrence(torch.autograd.Function):
    @staticmethod
    def forward(ctx, gi, h0, w_hh, b_hh):
        # gi [T, B, 3H] (input projection incl. b_ih), h0 [B, H], w_hh [H, 3H], b_hh [3H]
        t_len, batch, three_h = gi.shape
        hidden = three_h // 3
        out = gi.new_empty(t_len, batch, hidden)
        gates = gi.new_empty(t_len, batch, 3, hidden)   # r, z, n
        ghn = gi.new_empty(t_len, batch, hidden)
        h = h0
        for t in range(t_len):
            gh = torch.addmm(b_hh, h, w_hh)
            g = gi[t]
            rz = torch.sigmoid(g[:, :2 * hidden] + gh[:, :2 * hidden])
            r, z = rz[:, :hidden], rz[:, hidden:]
            hn = gh[:, 2 * hidden:]
            n = torch.tanh(torch.addcmul(g[:, 2 * hidden:], r, hn))
            h = torch.lerp(n, h, z)  # n + z * (h - n) = z h + (1 - z) n
            out[t] = h
            gates[t, :, 0] = r
            gates[t, :, 1] = z
            gates[t, :, 2] = n
            ghn[t] = hn
        ctx.save_for_backward(h0, w_hh, out, gates, ghn)
        return out

    @staticmethod
    def backward(ctx, grad_out):
        h0, w_hh, out, gates, ghn = ctx.saved_tensors
        t_len, batch, hidden = out.shape
        grad_gi = grad_out.new_empty(t_len, batch, 3 * hidden)
        grad_gh = grad_out.new_empty(t_len, batch, 3 * hidden)
        dh = torch.zeros_like(h0)
        w_hh_t = w_hh.t()
        for t in range(t_len - 1, -1, -1):
            dh = dh + grad_out[t]
            r, z, n = gates[t, :, 0], gates[t, :, 1], gates[t, :, 2]
            h_prev = out[t - 1] if t > 0 else h0
            dz = dh * (h_prev - n)
            dn = dh * (1 - z)
            dan = dn * (1 - n * n)
            dar = dan * ghn[t] * r * (1 - r)
            daz = dz * z * (1 - z)
            gi_t = grad_gi[t]
            gi_t[:, :hidden] = dar
            gi_t[:, hidden:2 * hidden] = daz
            gi_t[:, 2 * hidden:] = dan
            gh_t = grad_gh[t]
            gh_t[:, :2 * hidden] = gi_t[:, :2 * hidden]
            gh_t[:, 2 * hidden:] = dan * r
            dh = dh * z + gh_t @ w_hh_t
        h_prevs = torch.cat([h0.unsqueeze(0), out[:-1]], dim=0)
        grad_w = h_prevs.reshape(-1, hidden).t() @ grad_gh.reshape(-1, 3 * hidden)
        grad_b = grad_gh.sum(dim=(0, 1))
        return grad_gi, dh, grad_w, grad_b


def gru_layer(x, h0, w_ih, w_hh, b_ih, b_hh):
    """x [B, T, in] -> outputs [B, T, H] and final state [B, H]."""
    gi = torch.addmm(b_ih, x.reshape(-1, x.shape[-1]), w_ih).reshape(x.shape[0], x.shape[1], -1)
    out = GruRecurrence.apply(gi.transpose(0, 1).contiguous(), h0, w_hh, b_hh)
    out = out.transpose(0, 1)
    return out, out[:, -1]
