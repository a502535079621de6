"""An independent numpy executor of TF.js graph models, NHWC as TF runs
them, used as the second path the converted ONNX files are checked
against.  It shares no code with scripts/models/tfjs_to_onnx.py: it reads
the model JSON and weights itself and follows TensorFlow's definition of
each operator directly (SAME padding, depthwise channel order, half-pixel
resize), in float64 so that its own rounding is far below the tolerances
the tests state."""
import base64
import json
import math
import os

import numpy as np


def load(path):
    """(nodes by name, weights by name, signature) of a TF.js graph model."""
    with open(path) as f:
        model = json.load(f)
    folder = os.path.dirname(os.path.abspath(path))
    weights = {}
    kinds = {"float32": "<f4", "int32": "<i4", "float16": "<f2", "uint8": "u1", "uint16": "<u2", "bool": "u1"}
    for group in model.get("weightsManifest", []):
        blob = b""
        for p in group["paths"]:
            with open(os.path.join(folder, p), "rb") as f:
                blob += f.read()
        pos = 0
        for w in group["weights"]:
            q = w.get("quantization")
            kind = np.dtype(kinds[q["dtype"] if q else w["dtype"]])
            n = int(np.prod(w["shape"], dtype=np.int64))
            a = np.frombuffer(blob, kind, n, pos)
            pos += n * kind.itemsize
            if q and q["dtype"] != "float16":
                a = a * q["scale"] + q["min"]
            weights[w["name"]] = np.array(a, np.float64 if a.dtype.kind == "f" or q else a.dtype).reshape(w["shape"])
    nodes = {n["name"]: n for n in model["modelTopology"]["node"]}
    return nodes, weights, model.get("signature", {})


def attr(node, key, default=None):
    v = node.get("attr", {}).get(key)
    if v is None:
        return default
    if "list" in v:
        lst = v["list"]
        if "s" in lst:
            return [base64.b64decode(s).decode() for s in lst["s"]]
        return [int(i) for i in lst.get("i", [])] or [float(f) for f in lst.get("f", [])]
    for k, conv in (("s", lambda s: base64.b64decode(s).decode()), ("i", int), ("f", float), ("b", bool)):
        if k in v:
            return conv(v[k])
    return default


def same_pads(n, k, s, d):
    eff = (k - 1) * d + 1
    total = max((math.ceil(n / s) - 1) * s + eff - n, 0)
    return total // 2, total - total // 2


def conv2d(x, w, node, depthwise):
    """x NHWC, w [kh, kw, cin, cout (or multiplier)]."""
    st = attr(node, "strides", [1, 1, 1, 1])
    dl = attr(node, "dilations", [1, 1, 1, 1])
    kh, kw = w.shape[:2]
    rule = attr(node, "padding", "VALID")
    if rule == "SAME":
        pt, pb = same_pads(x.shape[1], kh, st[1], dl[1])
        pl, pr = same_pads(x.shape[2], kw, st[2], dl[2])
    elif rule == "EXPLICIT":
        e = attr(node, "explicit_paddings")
        pt, pb, pl, pr = e[2], e[3], e[4], e[5]
    else:
        pt = pb = pl = pr = 0
    x = np.pad(x, [(0, 0), (pt, pb), (pl, pr), (0, 0)])
    oh = (x.shape[1] - (kh - 1) * dl[1] - 1) // st[1] + 1
    ow = (x.shape[2] - (kw - 1) * dl[2] - 1) // st[2] + 1
    cin = x.shape[3]
    out = np.zeros((x.shape[0], oh, ow, cin * w.shape[3] if depthwise else w.shape[3]))
    for i in range(kh):
        for j in range(kw):
            patch = x[:, i * dl[1]: i * dl[1] + (oh - 1) * st[1] + 1: st[1],
                      j * dl[2]: j * dl[2] + (ow - 1) * st[2] + 1: st[2], :]
            if depthwise:
                # output channel c * multiplier + m reads input channel c
                out += (patch[..., :, None] * w[i, j][None, None, None]).reshape(out.shape)
            else:
                out += patch @ w[i, j]
    return out


def activation(kind, x, node, extra):
    if kind == "Relu":
        return np.maximum(x, 0)
    if kind == "Relu6":
        return np.clip(x, 0, 6)
    if kind == "Prelu":
        return np.where(x < 0, extra[0] * x, x)
    if kind == "LeakyRelu":
        a = attr(node, "leakyrelu_alpha", attr(node, "alpha", 0.2))
        return np.where(x < 0, a * x, x)
    if kind == "Sigmoid":
        return 1 / (1 + np.exp(-x))
    if kind == "Tanh":
        return np.tanh(x)
    if kind == "Elu":
        return np.where(x < 0, np.expm1(x), x)
    raise NotImplementedError(kind)


def fused(node, y, extra):
    ops = attr(node, "fused_ops", [])
    if ops and ops[0] == "BiasAdd":
        y = y + extra[0]
        ops, extra = ops[1:], extra[1:]
    for kind in ops:
        y = activation(kind, y, node, extra)
    return y


def resize_bilinear(x, size, node):
    """TF's ResizeBilinear, with its three coordinate rules."""
    n, h, w, c = x.shape
    oh, ow = int(size[0]), int(size[1])
    align = attr(node, "align_corners", False)
    half = attr(node, "half_pixel_centers", False)

    def coords(o, i):
        if align and o > 1:
            src = np.arange(o) * (i - 1) / (o - 1)
        elif half:
            src = (np.arange(o) + 0.5) * i / o - 0.5
        else:
            src = np.arange(o) * i / o
        # TF computes the upper index from the unclamped floor
        lo = np.floor(src).astype(int)
        frac = src - lo
        hi = np.minimum(lo + 1, i - 1)
        lo = np.clip(lo, 0, i - 1)
        hi = np.clip(hi, 0, i - 1)
        if half:
            frac = np.where(src < 0, 0, frac)
        return lo, hi, frac

    y0, y1, fy = coords(oh, h)
    x0, x1, fx = coords(ow, w)
    top = x[:, y0][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y0][:, :, x1] * fx[None, None, :, None]
    bot = x[:, y1][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y1][:, :, x1] * fx[None, None, :, None]
    return top * (1 - fy)[None, :, None, None] + bot * fy[None, :, None, None]


def pool(x, node, kind):
    k, s = attr(node, "ksize"), attr(node, "strides")
    if attr(node, "padding") == "SAME":
        pt, pb = same_pads(x.shape[1], k[1], s[1], 1)
        pl, pr = same_pads(x.shape[2], k[2], s[2], 1)
    else:
        pt = pb = pl = pr = 0
    fill = -np.inf if kind == "max" else np.nan
    xp = np.pad(x, [(0, 0), (pt, pb), (pl, pr), (0, 0)], constant_values=fill)
    oh = (xp.shape[1] - k[1]) // s[1] + 1
    ow = (xp.shape[2] - k[2]) // s[2] + 1
    windows = np.stack([xp[:, i: i + (oh - 1) * s[1] + 1: s[1], j: j + (ow - 1) * s[2] + 1: s[2]]
                        for i in range(k[1]) for j in range(k[2])])
    # TF's SAME average counts only the picture's own pixels
    return windows.max(0) if kind == "max" else np.nanmean(windows, 0)


def run(path, feeds, outputs):
    """Values of the tensors named in `outputs` ("node:index") for the
    placeholders' values in `feeds` (name -> NHWC/logical array)."""
    nodes, weights, _ = load(path)
    cache = {}

    def value(ref):
        name, _, idx = ref.lstrip("^").partition(":")
        idx = int(idx) if idx else 0
        if name not in cache:
            stack = [name]
            while stack:  # iterative, as the graphs are deeper than Python's recursion
                top = stack[-1]
                deps = [i.partition(":")[0] for i in nodes[top].get("input", []) if not i.startswith("^")]
                todo = [d for d in deps if d not in cache]
                if todo:
                    stack.extend(todo)
                    continue
                stack.pop()
                if top not in cache:
                    cache[top] = evaluate(nodes[top])
        return cache[name][idx]

    def evaluate(node):
        op = node["op"]
        ins = [value(i) for i in node.get("input", []) if not i.startswith("^")]
        if op == "Placeholder":
            return [np.asarray(feeds[node["name"]], np.float64)]
        if op == "Const":
            return [weights[node["name"]]]
        if op in ("Identity", "StopGradient"):
            return [ins[0]]
        if op in ("Conv2D", "_FusedConv2D"):
            return [fused(node, conv2d(ins[0], ins[1], node, False), ins[2:])]
        if op in ("DepthwiseConv2dNative", "FusedDepthwiseConv2dNative"):
            return [fused(node, conv2d(ins[0], ins[1], node, True), ins[2:])]
        if op in ("MatMul", "_FusedMatMul"):
            a = ins[0].T if attr(node, "transpose_a", False) else ins[0]
            b = ins[1].T if attr(node, "transpose_b", False) else ins[1]
            return [fused(node, a @ b, ins[2:])]
        if op in ("Add", "AddV2", "BiasAdd"):
            return [ins[0] + ins[1]]
        if op == "Sub":
            return [ins[0] - ins[1]]
        if op == "Mul":
            return [ins[0] * ins[1]]
        if op == "RealDiv":
            return [ins[0] / ins[1]]
        if op == "Maximum":
            return [np.maximum(ins[0], ins[1])]
        if op == "Minimum":
            return [np.minimum(ins[0], ins[1])]
        if op in ("Relu", "Relu6", "Sigmoid", "Tanh", "Elu", "LeakyRelu", "Prelu"):
            return [activation(op, ins[0], node, ins[1:])]
        if op in ("Pad", "PadV2"):
            fill = ins[2].item() if len(ins) > 2 else 0
            return [np.pad(ins[0], ins[1].astype(int), constant_values=fill)]
        if op == "MaxPool":
            return [pool(ins[0], node, "max")]
        if op == "AvgPool":
            return [pool(ins[0], node, "avg")]
        if op == "Transpose":
            return [np.transpose(ins[0], ins[1].astype(int))]
        if op == "Reshape":
            return [ins[0].reshape(ins[1].astype(int))]
        if op == "ConcatV2":
            return [np.concatenate(ins[:-1], int(ins[-1]))]
        if op == "SplitV":
            cuts = np.cumsum(ins[1].astype(int))[:-1]
            return np.split(ins[0], cuts, int(ins[2]))
        if op == "Split":
            return np.split(ins[1], attr(node, "num_split"), int(ins[0]))
        if op == "ResizeBilinear":
            return [resize_bilinear(ins[0], ins[1], node)]
        if op == "Mean":
            return [ins[0].mean(axis=tuple(int(a) for a in np.ravel(ins[1])),
                                keepdims=attr(node, "keep_dims", False))]
        if op == "Softmax":
            e = np.exp(ins[0] - ins[0].max(-1, keepdims=True))
            return [e / e.sum(-1, keepdims=True)]
        if op == "SparseToDense":
            out = np.full(ins[1].astype(int), ins[3])
            for k, i in enumerate(ins[0].reshape(-1, ins[0].shape[-1] if ins[0].ndim > 1 else 1)):
                out[tuple(i)] = np.ravel(ins[2])[k] if ins[2].ndim else ins[2]
            return [out]
        if op == "Cast":
            return [ins[0]]
        raise NotImplementedError(f"{node['name']}: {op}")

    return [value(o) for o in outputs]
