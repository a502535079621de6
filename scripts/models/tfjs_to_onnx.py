#!/usr/bin/python3
"""Converts a TF.js graph model (model.json with its weight shards) into an
ONNX file that OpenCV 4.6's DNN importer (cv::dnn::readNetFromONNX) loads.

Usage: tfjs_to_onnx.py MODEL.json OUT.onnx [--input NAME] [--input-layout nhwc|nchw]
                       [--output NAME=TENSOR ...]

The ONNX input is always NCHW float32 with a batch of 1, whatever layout the
graph was written in; outputs keep the graph's own shapes and order.
--output names an output and the graph tensor it is ("mesh=Identity_2:0");
without it every output of the model's signature is kept under its
signature name.  Only the nodes that feed a kept output are converted.

Why the graph is rewritten rather than mapped op by op: OpenCV 4.6 imports
only a subset of ONNX, and TF.js graphs are NHWC throughout.  So each tensor
is tracked with the permutation that relates its stored (physical) layout to
the graph's (logical) layout, and a Transpose is emitted only where an
operator needs a layout the tensor does not have; Pad before a convolution
or pooling becomes the operator's own padding; a per-channel Add or Mul of a
constant after a convolution is folded into its weights and bias;
Relu/Minimum/Maximum chains become one Clip (attribute form, which is why
graphs without a half-pixel resize are written at opset 10); dense layers are
Gemm with transB = 1 and an explicit bias; shape arithmetic on constants is
computed here.  The output is byte-for-byte deterministic for the same input
and the same onnx and numpy versions.

Exit status 0 on success, 1 when the model cannot be read or converted (the
message says which node and why), 2 for bad arguments."""
import argparse
import base64
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

PRODUCER = "kora-tfjs-to-onnx"
PRODUCER_VERSION = "1"
NCHW = (0, 3, 1, 2)  # physical NCHW of a logical NHWC tensor


class ConversionError(Exception):
    pass


# ---------------------------------------------------------------- reading

STORED = {"float32": np.float32, "int32": np.int32, "bool": np.bool_,
          "float16": np.float16, "uint8": np.uint8, "uint16": np.uint16}


def read_weights(manifest, folder):
    """Weights of a TF.js weights manifest as numpy arrays by name.  Each
    group's shards are concatenated; a quantised weight is stored in its
    quantisation type (float16, or uint8/uint16 with scale and min)."""
    weights = {}
    for group in manifest:
        data = bytearray()
        for path in group["paths"]:
            if os.path.basename(path) != path or path in ("", ".", ".."):
                raise ConversionError(f"weight shard '{path}' is not a file name beside the model")
            with open(os.path.join(folder, path), "rb") as f:
                data += f.read()
        offset = 0
        for w in group["weights"]:
            shape = [int(d) for d in w["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = w.get("quantization")
            stored = quant["dtype"] if quant else w["dtype"]
            if stored not in STORED:
                raise ConversionError(f"weight '{w['name']}': unsupported type {stored}")
            size = count * np.dtype(STORED[stored]).itemsize
            if offset + size > len(data):
                raise ConversionError(f"weight '{w['name']}' runs past the end of its shards")
            a = np.frombuffer(bytes(data[offset:offset + size]), STORED[stored], count)
            offset += size
            if quant and stored == "float16":
                a = a.astype(np.float32)
            elif quant:
                a = (a.astype(np.float32) * np.float32(quant["scale"]) + np.float32(quant["min"]))
            weights[w["name"]] = a.reshape(shape)
        if offset != len(data):
            raise ConversionError(f"weight shards {group['paths']} hold {len(data) - offset} bytes more "
                                  "than their manifest names")
    return weights


def decode_attr(v):
    if "list" in v:
        lst = v["list"]
        if "s" in lst:
            return [base64.b64decode(s).decode() for s in lst["s"]]
        if "i" in lst:
            return [int(i) for i in lst["i"]]
        if "f" in lst:
            return [float(f) for f in lst["f"]]
        if "b" in lst:
            return list(lst["b"])
        return []
    if "s" in v:
        return base64.b64decode(v["s"]).decode()
    if "i" in v:
        return int(v["i"])
    if "f" in v:
        return float(v["f"])
    if "b" in v:
        return bool(v["b"])
    if "type" in v:
        return v["type"]
    if "shape" in v:
        return [int(d.get("size", -1)) for d in v["shape"].get("dim", [])]
    return None


class Node:
    def __init__(self, d):
        self.name = d["name"]
        self.op = d["op"]
        self.inputs = []
        for i in d.get("input", []):
            if i.startswith("^"):
                continue  # control dependency: no data
            name, _, index = i.partition(":")
            self.inputs.append((name, int(index) if index else 0))
        self.attr = {k: decode_attr(v) for k, v in d.get("attr", {}).items()}


def load_model(path):
    with open(path) as f:
        model = json.load(f)
    if model.get("format") not in (None, "graph-model"):
        raise ConversionError(f"{path}: format '{model.get('format')}', not a graph model")
    nodes = {}
    for d in model["modelTopology"]["node"]:
        nodes[d["name"]] = Node(d)
    weights = read_weights(model.get("weightsManifest", []), os.path.dirname(os.path.abspath(path)))
    return model, nodes, weights


def parse_ref(ref):
    name, _, index = ref.partition(":")
    return name, int(index) if index else 0


# ------------------------------------------------------------ conversion

def inverse(p):
    inv = [0] * len(p)
    for i, a in enumerate(p):
        inv[a] = i
    return tuple(inv)


def identity(n):
    return tuple(range(n))


class Value:
    """A tensor of the graph: a constant (numpy array), or an ONNX tensor
    `name` whose stored layout is the logical one permuted by `perm`
    (physical = logical.transpose(perm)).  `pad` is a Pad not yet written:
    (logical pads [[before, after], ...], fill value), left for a
    convolution or pooling to take as its own padding."""

    def __init__(self, name=None, shape=None, perm=None, const=None, pad=None, producer=None, single_use=False):
        self.name = name
        self.shape = tuple(shape) if shape is not None else tuple(const.shape)
        self.perm = perm if perm is not None else identity(len(self.shape))
        self.const = const
        self.pad = pad
        self.producer = producer      # the ONNX node that wrote `name`
        self.single_use = single_use  # consumed once in the graph: its producer may be changed

    @property
    def is_const(self):
        return self.const is not None


class Converter:
    def __init__(self, nodes, weights, input_layout=None, input_name="input"):
        self.nodes = nodes
        self.weights = weights
        self.input_layout = input_layout
        self.input_name = input_name
        self.onnx_nodes = []
        self.initializers = {}
        self.inputs = []
        self.values = {}          # (tf node name, output index) -> Value
        self.materialized = {}    # (onnx name, perm) -> onnx name
        self.padded = {}          # (onnx name, pending pad) -> onnx name
        self.uses = {}
        self.opset = 11 if any(n.op in ("ResizeBilinear", "ResizeNearestNeighbor") for n in nodes.values()) else 10
        self.counter = 0
        self.names = {input_name}  # every tensor name written, so that none is written twice

    # -- helpers writing the ONNX graph
    def fresh(self, base):
        self.counter += 1
        return f"{base}__{self.counter}"

    def init(self, base, array):
        name = self.fresh(base)
        self.names.add(name)
        self.initializers[name] = numpy_helper.from_array(np.ascontiguousarray(array), name)
        return name

    def emit(self, op, inputs, base, nout=1, **attrs):
        outs = [base] if nout == 1 else [f"{base}:{i}" for i in range(nout)]
        if any(o in self.names for o in outs):
            outs = [self.fresh(o) for o in outs]
        self.names.update(outs)
        node = helper.make_node(op, inputs, outs, name=self.fresh(base), **attrs)
        self.onnx_nodes.append(node)
        return node

    def tensor(self, node, shape, perm=None, index=0, tf_name=None):
        single = tf_name is not None and self.uses.get(tf_name, 0) == 1
        return Value(node.output[index], shape, perm, producer=node, single_use=single)

    # -- layout
    def materialize(self, v, perm=None):
        """The ONNX name of v stored in layout `perm` (default: logical)."""
        if v.is_const:
            arr = v.const if perm is None else np.transpose(v.const, perm)
            return self.init("const", arr.astype(np.float32) if arr.dtype == np.float64 else arr)
        rank = len(v.shape)
        perm = tuple(perm) if perm is not None else identity(rank)
        name = v.name
        if v.pad is not None:
            name = self.write_pad(v)
            v = Value(name, v.shape, v.perm)  # v.shape is already the padded shape
        if v.perm == perm:
            return name
        key = (name, perm)
        if key in self.materialized:
            return self.materialized[key]
        p = tuple(inverse(v.perm)[a] for a in perm)
        phys = [v.shape[a] for a in v.perm]
        target = [v.shape[a] for a in perm]
        moved = [a for a in p if phys[a] != 1]
        if moved == sorted(moved):
            # only dimensions of size 1 move: the data order is unchanged
            out = self.emit("Reshape", [name, self.init("shape", np.array(target, np.int64))], name + "__reshape")
        else:
            out = self.emit("Transpose", [name], name + "__transpose", perm=list(p))
        self.materialized[key] = out.output[0]
        return out.output[0]

    def write_pad(self, v):
        key = (v.name, repr(v.pad))
        if key not in self.padded:  # one Pad node however many consumers need it
            self.padded[key] = self.emit_pad(v)
        return self.padded[key]

    def emit_pad(self, v):
        pads, fill = v.pad
        phys = [pads[a] for a in v.perm]
        flat = [int(p[0]) for p in phys] + [int(p[1]) for p in phys]
        base = v.name + "__pad"
        if self.opset >= 11:
            node = self.emit("Pad", [v.name, self.init("pads", np.array(flat, np.int64)),
                                     self.init("fill", np.array(fill, np.float32))], base, mode="constant")
        else:
            node = self.emit("Pad", [v.name], base, mode="constant", pads=flat, value=float(fill))
        return node.output[0]

    @staticmethod
    def unpadded(v):
        """v without its pending Pad: the tensor the Pad would be applied to."""
        if v.pad is None:
            return v
        shape = [d - int(p[0]) - int(p[1]) for d, p in zip(v.shape, v.pad[0])]
        return Value(v.name, shape, v.perm, producer=v.producer)

    def spatial_pad(self, v, fill_ok, hw_axes):
        """Takes v's pending Pad as an operator's padding when it pads only
        the spatial axes with an acceptable fill; returns [top, left, bottom,
        right] and whether it was taken."""
        if v.pad is None:
            return [0, 0, 0, 0], False
        pads, fill = v.pad
        other = [a for a in range(len(v.shape)) if a not in hw_axes]
        if any(int(pads[a][0]) or int(pads[a][1]) for a in other) or not fill_ok(fill):
            return [0, 0, 0, 0], False
        (t, b), (l, r) = pads[hw_axes[0]], pads[hw_axes[1]]
        return [int(t), int(l), int(b), int(r)], True

    # -- evaluation
    def value(self, ref):
        name, index = ref
        key = (name, index)
        if key not in self.values:
            raise ConversionError(f"node '{name}' has no output {index}")
        return self.values[key]

    def convert(self, outputs):
        """outputs: [(onnx output name, tf tensor ref)]"""
        needed = self.reachable([parse_ref(r)[0] for _, r in outputs])
        for n in needed:
            for src, _ in self.nodes[n].inputs:
                self.uses[src] = self.uses.get(src, 0) + 1
        for _, r in outputs:  # an output is a use no fusion may take away
            self.uses[parse_ref(r)[0]] = self.uses.get(parse_ref(r)[0], 0) + 1
        for n in self.topological(needed):
            self.convert_node(self.nodes[n])
        graph_outputs = []
        renames = {}
        for out_name, ref in outputs:
            v = self.value(parse_ref(ref))
            if v.is_const:
                raise ConversionError(f"output '{ref}' is a constant")
            name = self.materialize(v)
            if name in renames or any(i.name == name for i in self.inputs):
                name = self.emit("Identity", [name], out_name).output[0]
            renames[name] = out_name
            graph_outputs.append(helper.make_tensor_value_info(out_name, TensorProto.FLOAT, list(v.shape)))
        for node in self.onnx_nodes:
            for i, n in enumerate(node.input):
                if n in renames:
                    node.input[i] = renames[n]
            for i, n in enumerate(node.output):
                if n in renames:
                    node.output[i] = renames[n]
        nodes, inits = self.prune([o.name for o in graph_outputs])
        graph = helper.make_graph(nodes, "converted", self.inputs, graph_outputs, initializer=inits)
        model = helper.make_model(graph, producer_name=PRODUCER, producer_version=PRODUCER_VERSION,
                                  opset_imports=[helper.make_opsetid("", self.opset)])
        model.ir_version = 6
        onnx.checker.check_model(model)
        return model

    def reachable(self, names):
        seen, stack = set(), list(names)
        while stack:
            n = stack.pop()
            if n in seen:
                continue
            if n not in self.nodes:
                raise ConversionError(f"tensor '{n}' is not in the graph")
            seen.add(n)
            stack.extend(src for src, _ in self.nodes[n].inputs)
        return seen

    def topological(self, needed):
        order, state = [], {}
        for start in sorted(needed):
            stack = [(start, False)]
            while stack:
                n, done = stack.pop()
                if done:
                    state[n] = 2
                    order.append(n)
                    continue
                if state.get(n):
                    continue
                state[n] = 1
                stack.append((n, True))
                for src, _ in reversed(self.nodes[n].inputs):
                    if not state.get(src):
                        stack.append((src, False))
        return order

    def prune(self, outputs):
        """Only the nodes and initializers that feed an output: OpenCV
        parses every node, and a dangling one can fail its import."""
        producer = {o: n for n in self.onnx_nodes for o in n.output}
        keep, need, stack = set(), set(), list(outputs)
        while stack:
            t = stack.pop()
            if t in need:
                continue
            need.add(t)
            n = producer.get(t)
            if n is not None and id(n) not in keep:
                keep.add(id(n))
                stack.extend(i for i in n.input if i)
        nodes = [n for n in self.onnx_nodes if id(n) in keep]
        inits = [self.initializers[k] for k in self.initializers if k in need]
        return nodes, inits

    def convert_node(self, node):
        handler = getattr(self, "op_" + node.op.lstrip("_"), None)
        if handler is None:
            raise ConversionError(f"node '{node.name}': operator {node.op} is not supported")
        args = [] if node.op in ("Placeholder", "Const") else [self.value(r) for r in node.inputs]
        try:
            out = handler(node, args)
        except ConversionError:
            raise
        except (ValueError, IndexError, KeyError, TypeError) as e:
            raise ConversionError(f"node '{node.name}' ({node.op}): {e}") from e
        outs = out if isinstance(out, list) else [out]
        for i, v in enumerate(outs):
            self.values[(node.name, i)] = v

    def const(self, v, node, what):
        if not v.is_const:
            raise ConversionError(f"node '{node.name}' ({node.op}): {what} must be a constant")
        return v.const

    # -- operators
    def op_Placeholder(self, node, args):
        shape = [1 if d < 0 else d for d in node.attr.get("shape", [])]
        if not shape:
            raise ConversionError(f"input '{node.name}' has no static shape")
        perm = NCHW if len(shape) == 4 and self.input_layout != "nchw" else identity(len(shape))
        phys = [shape[a] for a in perm]
        self.inputs.append(helper.make_tensor_value_info(self.input_name, TensorProto.FLOAT, phys))
        return Value(self.input_name, shape, perm)

    def op_Const(self, node, args):
        if node.name in self.weights:
            return Value(const=self.weights[node.name])
        t = node.attr.get("value")
        raise ConversionError(f"constant '{node.name}' has no weights ({t})")

    def op_Identity(self, node, args):
        v = args[0]
        if v.is_const:
            return v
        return Value(v.name, v.shape, v.perm, pad=v.pad, producer=v.producer,
                     single_use=v.single_use and self.uses.get(node.name, 0) == 1)

    op_StopGradient = op_Identity

    # Constant arithmetic on shapes (left by TF-to-TF.js conversions).
    def op_Cast(self, node, args):
        dst = {"DT_FLOAT": np.float32, "DT_INT32": np.int32, "DT_INT64": np.int64}[node.attr["DstT"]]
        return Value(const=self.const(args[0], node, "the input").astype(dst))

    def op_SparseToDense(self, node, args):
        idx, shape, vals, default = (self.const(a, node, "every input") for a in args)
        out = np.full(tuple(shape.reshape(-1)), default, dtype=vals.dtype if vals.size else default.dtype)
        idx = idx.reshape(len(vals.reshape(-1)) if vals.ndim else -1, -1) if idx.size else idx
        for k, i in enumerate(idx):
            out[tuple(i)] = vals.reshape(-1)[k] if vals.ndim else vals
        return Value(const=out)

    def op_Shape(self, node, args):
        return Value(const=np.array(args[0].shape, np.int32))

    def op_Pack(self, node, args):
        axis = node.attr.get("axis", 0)
        return Value(const=np.stack([self.const(a, node, "every input") for a in args], axis))

    # Convolutions.
    def conv(self, node, args, depthwise):
        fmt = node.attr.get("data_format", "NHWC")
        if fmt not in ("NHWC", "NCHW"):
            raise ConversionError(f"node '{node.name}': data format {fmt}")
        perm = NCHW if fmt == "NHWC" else identity(4)
        hw = (1, 2) if fmt == "NHWC" else (2, 3)
        c_axis = 3 if fmt == "NHWC" else 1
        x = args[0]
        w = self.const(args[1], node, "the filter").astype(np.float32)
        kh, kw, cin, cout = w.shape
        strides = [node.attr.get("strides", [1, 1, 1, 1])[a] for a in hw]
        dil = [node.attr.get("dilations", [1, 1, 1, 1])[a] for a in hw]
        if x.is_const:
            raise ConversionError(f"node '{node.name}': convolution of a constant")
        shape = x.shape
        pads, took = self.spatial_pad(x, lambda f: f == 0, hw)
        pad_rule = node.attr.get("padding", "VALID")
        if pad_rule not in ("VALID", "SAME", "EXPLICIT"):
            raise ConversionError(f"node '{node.name}': padding {pad_rule}")
        if took:
            xin = self.materialize(self.unpadded(x), perm)
        else:
            xin = self.materialize(x, perm)
            pads = [0, 0, 0, 0]
        own = [0, 0, 0, 0]
        for i, a in enumerate(hw):
            k = (w.shape[i] - 1) * dil[i] + 1
            if pad_rule == "SAME":
                n = shape[a]
                total = max((math.ceil(n / strides[i]) - 1) * strides[i] + k - n, 0)
                own[i], own[i + 2] = total // 2, total - total // 2
            elif pad_rule == "EXPLICIT":
                ex = node.attr["explicit_paddings"]
                own[i], own[i + 2] = ex[2 * a], ex[2 * a + 1]
        # x.shape is the padded shape: the output size counts only own padding
        out_hw = [(shape[a] + own[i] + own[i + 2] - ((w.shape[i] - 1) * dil[i] + 1)) // strides[i] + 1
                  for i, a in enumerate(hw)]
        pads = [p + q for p, q in zip(pads, own)]
        in_c = shape[c_axis]
        if depthwise:
            W = w.transpose(2, 3, 0, 1).reshape(cin * cout, 1, kh, kw)
            group, out_c = cin, cin * cout
        else:
            if cin != in_c:
                raise ConversionError(f"node '{node.name}': filter has {cin} input channels, tensor {in_c}")
            W = w.transpose(3, 2, 0, 1)
            group, out_c = 1, cout
        bias = np.zeros(out_c, np.float32)
        fused = node.attr.get("fused_ops", [])
        extra = args[2:]
        if fused and fused[0] == "BiasAdd":
            bias = self.const(extra[0], node, "the bias").astype(np.float32).reshape(out_c)
            fused, extra = fused[1:], extra[1:]
        elif fused:
            raise ConversionError(f"node '{node.name}': fused {fused} without BiasAdd")
        out_shape = list(shape)
        out_shape[hw[0]], out_shape[hw[1]], out_shape[c_axis] = out_hw[0], out_hw[1], out_c
        conv = self.emit("Conv", [xin, self.init(node.name + "__w", W), self.init(node.name + "__b", bias)],
                         node.name, kernel_shape=[kh, kw], strides=strides, dilations=dil,
                         pads=pads, group=group)
        v = self.tensor(conv, out_shape, perm, tf_name=node.name)
        if fused:
            v = self.activation(node, fused[0], v, extra)
        return v

    def op_Conv2D(self, node, args):
        return self.conv(node, args, False)

    op_FusedConv2D = op_Conv2D

    def op_DepthwiseConv2dNative(self, node, args):
        return self.conv(node, args, True)

    op_FusedDepthwiseConv2dNative = op_DepthwiseConv2dNative

    def activation(self, node, kind, v, extra, base=None):
        base = base or node.name + "__" + kind.lower()
        x = v.name
        if kind == "Relu":
            n = self.emit("Relu", [x], base)
        elif kind == "Relu6":
            return self.clip(node, v, 0.0, 6.0, base)
        elif kind == "Sigmoid":
            n = self.emit("Sigmoid", [x], base)
        elif kind == "Tanh":
            n = self.emit("Tanh", [x], base)
        elif kind == "Elu":
            n = self.emit("Elu", [x], base, alpha=1.0)
        elif kind == "LeakyRelu":
            n = self.emit("LeakyRelu", [x], base, alpha=float(node.attr.get("leakyrelu_alpha", node.attr.get("alpha", 0.2))))
        elif kind == "Prelu":
            alpha = self.const(extra[0], node, "the PReLU slope").astype(np.float32)
            n = self.emit("PRelu", [x, self.init(node.name + "__slope", self.channel_const(alpha, v))], base)
        else:
            raise ConversionError(f"node '{node.name}': fused activation {kind} is not supported")
        return self.tensor(n, v.shape, v.perm, tf_name=node.name)

    def channel_const(self, c, v):
        """Constant c broadcast against logical v, stored in v's layout and
        without leading ones (OpenCV takes per-channel constants as [C,1,1])."""
        rank = len(v.shape)
        c = c.reshape((1,) * (rank - c.ndim) + c.shape) if c.ndim < rank else c
        c = np.transpose(c, v.perm)
        while c.ndim > 1 and c.shape[0] == 1 and c.ndim >= rank:
            c = c[0]
        return np.ascontiguousarray(c)

    def clip(self, node, v, lo, hi, base=None):
        if self.opset >= 11:
            raise ConversionError(f"node '{node.name}': a clip in a graph with a half-pixel resize: "
                                  "OpenCV 4.6 imports Clip only in its opset-10 form")
        p = v.producer
        if v.single_use and p is not None and p.op_type in ("Relu", "Clip") and p.output[0] == v.name:
            # Relu -> Minimum -> Maximum: one Clip on the first input
            if p.op_type == "Relu":
                cur_lo, cur_hi = 0.0, float("inf")
            else:
                attrs = {a.name: a.f for a in p.attribute}
                cur_lo, cur_hi = attrs.get("min", -float("inf")), attrs.get("max", float("inf"))
            lo2, hi2 = max(lo, cur_lo), min(hi, cur_hi)
            self.onnx_nodes.remove(p)
            n = self.emit("Clip", [p.input[0]], base or node.name, **self.clip_attrs(lo2, hi2))
        else:
            n = self.emit("Clip", [v.name], base or node.name, **self.clip_attrs(lo, hi))
        return self.tensor(n, v.shape, v.perm, tf_name=node.name)

    @staticmethod
    def clip_attrs(lo, hi):
        attrs = {}
        if lo > -float("inf"):
            attrs["min"] = float(lo)
        if hi < float("inf"):
            attrs["max"] = float(hi)
        return attrs

    def unary(op):
        def handler(self, node, args):
            v = args[0]
            if v.is_const:
                raise ConversionError(f"node '{node.name}': {node.op} of a constant")
            v = Value(self.materialize(v, v.perm), v.shape, v.perm) if v.pad is not None else v
            return self.activation(node, op, v, args[1:], base=node.name)
        return handler

    op_Relu = unary("Relu")
    op_Relu6 = unary("Relu6")
    op_Sigmoid = unary("Sigmoid")
    op_Tanh = unary("Tanh")
    op_Elu = unary("Elu")
    op_LeakyRelu = unary("LeakyRelu")
    op_Prelu = unary("Prelu")

    # Elementwise binary operators.
    FOLD = {"Add": np.add, "AddV2": np.add, "Sub": np.subtract, "Mul": np.multiply,
            "RealDiv": np.divide, "Maximum": np.maximum, "Minimum": np.minimum}
    ONNX_BINARY = {"Add": "Add", "AddV2": "Add", "Sub": "Sub", "Mul": "Mul", "RealDiv": "Div",
                   "Maximum": "Max", "Minimum": "Min"}

    def binary(self, node, args):
        a, b = args
        op = node.op
        if a.is_const and b.is_const:
            return Value(const=self.FOLD[op](a.const, b.const))
        if a.is_const and op in ("Add", "AddV2", "Mul", "Maximum", "Minimum"):
            a, b = b, a
        if b.is_const:
            c = b.const.astype(np.float32)
            if a.pad is not None:
                a = Value(self.materialize(a, a.perm), a.shape, a.perm)
            if op in ("Maximum", "Minimum"):
                if c.size != 1:
                    raise ConversionError(f"node '{node.name}': {op} with a non-scalar constant")
                bound = float(c.reshape(()))
                return self.clip(node, a, *((bound, float("inf")) if op == "Maximum" else (-float("inf"), bound)))
            if args[0].is_const:  # c - x; c / x has no affine form
                if op != "Sub":
                    raise ConversionError(f"node '{node.name}': constant divided by a tensor")
                return self.affine(node, a, np.float32(-1), c)
            scale, shift = {"Add": (np.float32(1), c), "AddV2": (np.float32(1), c), "Sub": (np.float32(1), -c),
                            "Mul": (c, np.float32(0)), "RealDiv": (np.float32(1) / c, np.float32(0))}[op]
            return self.affine(node, a, scale, shift)
        if len(a.shape) == len(b.shape):
            perm = a.perm
            names = [self.materialize(a, perm), self.materialize(b, perm)]
        else:
            perm = identity(max(len(a.shape), len(b.shape)))
            names = [self.materialize(a), self.materialize(b)]
        out_shape = np.broadcast_shapes(a.shape, b.shape)
        n = self.emit(self.ONNX_BINARY[op], names, node.name)
        return self.tensor(n, out_shape, perm, tf_name=node.name)

    op_Add = op_AddV2 = op_Sub = op_Mul = op_RealDiv = op_Maximum = op_Minimum = binary

    def op_BiasAdd(self, node, args):
        return self.affine(node, args[0], np.float32(1), self.const(args[1], node, "the bias").astype(np.float32))

    def per_channel(self, c, v, axis):
        """c (broadcast against logical v) as one value per entry of v's
        physical axis `axis`, or None when it varies along another axis."""
        phys = self.channel_const(np.asarray(c, np.float32), v)
        rank = len(v.shape)
        phys = phys.reshape((1,) * (rank - phys.ndim) + phys.shape)
        if any(d != 1 for i, d in enumerate(phys.shape) if i != axis):
            return None
        n = v.shape[v.perm[axis]]
        return np.broadcast_to(phys.reshape(-1), (n,)).astype(np.float32)

    def affine(self, node, x, scale, shift):
        """x * scale + shift with constants.  On a 4-D tensor they must be
        per channel, and they go into the convolution that wrote x when x
        has no other use, or else into a 1x1 depthwise convolution: OpenCV
        4.6 takes per-channel constants well in a convolution, but computes
        a Mul-then-Add of constants after an elementwise sum wrongly."""
        single = self.uses.get(node.name, 0) == 1
        p = x.producer
        rank = len(x.shape)
        if rank == 4:
            s, t = self.per_channel(scale, x, 1), self.per_channel(shift, x, 1)
            if s is None or t is None:
                raise ConversionError(f"node '{node.name}': a constant that is not per channel "
                                      "(OpenCV 4.6 broadcasts only over channels)")
            if x.single_use and p is not None and p.op_type == "Conv" and p.output[0] == x.name:
                self.rescale(p, s, t, "conv")
                return Value(x.name, x.shape, x.perm, producer=p, single_use=single)
            n = self.emit("Conv", [x.name, self.init(node.name + "__w", s.reshape(-1, 1, 1, 1)),
                                   self.init(node.name + "__b", t)], node.name,
                          kernel_shape=[1, 1], group=len(s))
            return self.tensor(n, x.shape, x.perm, tf_name=node.name)
        if rank == 2 and x.single_use and p is not None and p.op_type == "Gemm" and p.output[0] == x.name:
            s, t = self.per_channel(scale, x, 1), self.per_channel(shift, x, 1)
            if s is not None and t is not None:
                self.rescale(p, s, t, "gemm")
                return Value(x.name, x.shape, x.perm, producer=p, single_use=single)
        v = Value(self.materialize(x, x.perm), x.shape, x.perm)
        n = None
        if not np.all(np.asarray(scale) == 1):
            c = self.channel_const(np.asarray(scale, np.float32), v)
            n = self.emit("Mul", [v.name, self.init(node.name + "__scale", c)], node.name)
        if n is None or np.any(np.asarray(shift) != 0):
            c = self.channel_const(np.asarray(shift, np.float32), v)
            n = self.emit("Add", [v.name if n is None else n.output[0], self.init(node.name + "__shift", c)],
                          node.name if n is None else node.name + "__add")
        return self.tensor(n, np.broadcast_shapes(x.shape, np.shape(scale), np.shape(shift)), x.perm,
                           tf_name=node.name)

    def rescale(self, p, s, t, kind):
        """Output channel k of Conv or Gemm p becomes out * s[k] + t[k]."""
        w = numpy_helper.to_array(self.initializers[p.input[1]])
        b = numpy_helper.to_array(self.initializers[p.input[2]])
        w = w * s.reshape((-1,) + (1,) * (w.ndim - 1))  # Conv W [out, ...], Gemm W [N, K] with transB
        self.initializers[p.input[1]] = numpy_helper.from_array(w.astype(np.float32), p.input[1])
        self.initializers[p.input[2]] = numpy_helper.from_array((b * s + t).astype(np.float32), p.input[2])

    # Layout and shape operators.
    def op_Transpose(self, node, args):
        x = args[0]
        perm = tuple(int(i) for i in self.const(args[1], node, "the permutation").reshape(-1))
        if x.is_const:
            return Value(const=np.transpose(x.const, perm))
        r = tuple(inverse(x.perm)[a] for a in perm)
        pad = None if x.pad is None else ([x.pad[0][a] for a in perm], x.pad[1])
        return Value(x.name, [x.shape[a] for a in perm], inverse(r), pad=pad, producer=x.producer)

    def op_Reshape(self, node, args):
        x = args[0]
        shape = [int(d) for d in self.const(args[1], node, "the shape").reshape(-1)]
        if x.is_const:
            return Value(const=x.const.reshape(shape))
        total = int(np.prod(x.shape))
        if shape.count(-1) == 1:
            known = int(np.prod([d for d in shape if d != -1]))
            shape[shape.index(-1)] = total // known
        if int(np.prod(shape)) != total:
            raise ConversionError(f"node '{node.name}': cannot reshape {list(x.shape)} to {shape}")
        if list(shape) == list(x.shape) and x.pad is None:
            return x
        n = self.emit("Reshape", [self.materialize(x), self.init(node.name + "__shape", np.array(shape, np.int64))],
                      node.name)
        return self.tensor(n, shape, tf_name=node.name)

    def op_Squeeze(self, node, args):
        x = args[0]
        dims = node.attr.get("squeeze_dims", []) or [i for i, d in enumerate(x.shape) if d == 1]
        dims = [d % len(x.shape) for d in dims]
        shape = [d for i, d in enumerate(x.shape) if i not in dims]
        return self.op_Reshape(node, [x, Value(const=np.array(shape, np.int64))])

    def op_ExpandDims(self, node, args):
        x = args[0]
        axis = int(self.const(args[1], node, "the axis").reshape(()))
        shape = list(x.shape)
        shape.insert(axis % (len(shape) + 1), 1)
        return self.op_Reshape(node, [x, Value(const=np.array(shape, np.int64))])

    def op_Pad(self, node, args):
        x = args[0]
        pads = self.const(args[1], node, "the paddings").astype(np.int64).reshape(-1, 2)
        fill = float(self.const(args[2], node, "the fill value").reshape(())) if len(args) > 2 else 0.0
        if node.attr.get("mode", "CONSTANT") != "CONSTANT":
            raise ConversionError(f"node '{node.name}': pad mode {node.attr.get('mode')}")
        if x.is_const:
            return Value(const=np.pad(x.const, pads, constant_values=fill))
        if x.pad is not None:
            x = Value(self.materialize(x, x.perm), x.shape, x.perm)
        shape = [d + int(p[0]) + int(p[1]) for d, p in zip(x.shape, pads)]
        return Value(x.name, shape, x.perm, pad=(pads.tolist(), fill), producer=x.producer)

    op_PadV2 = op_Pad

    def pool(self, node, args, op):
        fmt = node.attr.get("data_format", "NHWC")
        perm, hw = (NCHW, (1, 2)) if fmt == "NHWC" else (identity(4), (2, 3))
        x = args[0]
        k = [node.attr["ksize"][a] for a in hw]
        s = [node.attr["strides"][a] for a in hw]
        if node.attr["ksize"][0] != 1 or node.attr["ksize"][3 if fmt == "NHWC" else 1] != 1:
            raise ConversionError(f"node '{node.name}': pooling across batch or channels")
        shape = x.shape
        fill_ok = (lambda f: f == -float("inf")) if op == "MaxPool" else (lambda f: f == 0)
        pads, took = self.spatial_pad(x, fill_ok, hw)
        if took:
            xin = self.materialize(self.unpadded(x), perm)
        else:
            xin = self.materialize(x, perm)
            pads = [0, 0, 0, 0]
        same = node.attr.get("padding") == "SAME"
        own = [0, 0, 0, 0]
        if same:
            for i, a in enumerate(hw):
                n = shape[a]
                total = max((math.ceil(n / s[i]) - 1) * s[i] + k[i] - n, 0)
                own[i], own[i + 2] = total // 2, total - total // 2
        out = list(shape)  # x.shape is the padded shape: the output size counts only own padding
        for i, a in enumerate(hw):
            out[a] = (shape[a] + own[i] + own[i + 2] - k[i]) // s[i] + 1
        pads = [p + q for p, q in zip(pads, own)]
        attrs = dict(kernel_shape=k, strides=s, pads=pads)
        if op == "AveragePool":
            # SAME padding is not counted in TF's mean; an explicit zero Pad is
            attrs["count_include_pad"] = 0 if same else 1
            if same and took:
                raise ConversionError(f"node '{node.name}': SAME average pooling after a zero Pad")
        n = self.emit(op, [xin], node.name, **attrs)
        return self.tensor(n, out, perm, tf_name=node.name)

    def op_MaxPool(self, node, args):
        return self.pool(node, args, "MaxPool")

    def op_AvgPool(self, node, args):
        return self.pool(node, args, "AveragePool")

    def op_ConcatV2(self, node, args):
        vals, axis = args[:-1], int(self.const(args[-1], node, "the axis").reshape(()))
        if all(v.is_const for v in vals):
            return Value(const=np.concatenate([v.const for v in vals], axis))
        first = next(v for v in vals if not v.is_const)
        rank = len(first.shape)
        axis %= rank
        perm = first.perm
        names = [self.materialize(v, perm) for v in vals]
        shape = list(first.shape)
        shape[axis] = sum(v.shape[axis] for v in vals)
        n = self.emit("Concat", names, node.name, axis=inverse(perm)[axis])
        return self.tensor(n, shape, perm, tf_name=node.name)

    def split(self, node, x, axis, sizes):
        if x.is_const:
            return [Value(const=c) for c in np.split(x.const, np.cumsum(sizes)[:-1], axis)]
        axis %= len(x.shape)
        name = self.materialize(x, x.perm)
        n = self.emit("Split", [name], node.name, nout=len(sizes), axis=inverse(x.perm)[axis], split=list(sizes))
        outs = []
        for i, size in enumerate(sizes):
            shape = list(x.shape)
            shape[axis] = size
            outs.append(Value(n.output[i], shape, x.perm, producer=n))
        return outs

    def op_Split(self, node, args):
        axis = int(self.const(args[0], node, "the axis").reshape(()))
        x = args[1]
        num = node.attr["num_split"]
        return self.split(node, x, axis, [x.shape[axis] // num] * num)

    def op_SplitV(self, node, args):
        x = args[0]
        sizes = [int(s) for s in self.const(args[1], node, "the sizes").reshape(-1)]
        axis = int(self.const(args[2], node, "the axis").reshape(()))
        if -1 in sizes:
            sizes[sizes.index(-1)] = x.shape[axis] - (sum(sizes) + 1)
        return self.split(node, x, axis, sizes)

    def op_ResizeBilinear(self, node, args):
        return self.resize(node, args, "linear")

    def op_ResizeNearestNeighbor(self, node, args):
        return self.resize(node, args, "nearest")

    def resize(self, node, args, mode):
        x = args[0]
        size = [int(s) for s in self.const(args[1], node, "the size").reshape(-1)]
        align, half = node.attr.get("align_corners", False), node.attr.get("half_pixel_centers", False)
        if align:
            coord = "align_corners"
        elif half:
            coord = "half_pixel"
        else:
            coord = "asymmetric"
        if mode == "nearest" and coord != "asymmetric":
            raise ConversionError(f"node '{node.name}': nearest resize with {coord} coordinates")
        xin = self.materialize(x, NCHW)
        scales = np.array([1, 1, size[0] / x.shape[1], size[1] / x.shape[2]], np.float32)
        attrs = dict(mode=mode, coordinate_transformation_mode=coord)
        if mode == "nearest":
            attrs["nearest_mode"] = "floor"
        n = self.emit("Resize", [xin, self.init("roi", np.zeros(0, np.float32)), self.init("scales", scales)],
                      node.name, **attrs)
        return self.tensor(n, [x.shape[0], size[0], size[1], x.shape[3]], NCHW, tf_name=node.name)

    def op_Mean(self, node, args):
        x = args[0]
        axes = sorted(int(a) % len(x.shape) for a in self.const(args[1], node, "the axes").reshape(-1))
        keep = node.attr.get("keep_dims", False)
        if len(x.shape) == 4 and axes == [1, 2]:
            # over H and W of NHWC: OpenCV's global pooling
            n = self.emit("GlobalAveragePool", [self.materialize(x, NCHW)], node.name)
            v = self.tensor(n, [x.shape[0], 1, 1, x.shape[3]], NCHW, tf_name=node.name)
            if keep:
                return v
            n = self.emit("Flatten", [v.name], node.name + "__flatten", axis=1)
            return self.tensor(n, [x.shape[0], x.shape[3]], tf_name=node.name)
        phys_axes = sorted(inverse(x.perm)[a] for a in axes)
        n = self.emit("ReduceMean", [self.materialize(x, x.perm)], node.name, axes=phys_axes, keepdims=int(keep))
        if keep:
            shape = [1 if i in axes else d for i, d in enumerate(x.shape)]
            return self.tensor(n, shape, x.perm, tf_name=node.name)
        shape = [d for i, d in enumerate(x.shape) if i not in axes]
        kept_phys = [a for a in x.perm if a not in axes]
        rank_map = {a: i for i, a in enumerate(sorted(kept_phys))}
        return self.tensor(n, shape, tuple(rank_map[a] for a in kept_phys), tf_name=node.name)

    def op_Softmax(self, node, args):
        x = args[0]
        n = self.emit("Softmax", [self.materialize(x)], node.name, axis=len(x.shape) - 1)
        return self.tensor(n, x.shape, tf_name=node.name)

    def matmul(self, node, args):
        a, b = args[0], args[1]
        if len(a.shape) != 2:
            raise ConversionError(f"node '{node.name}': matrix product of a rank-{len(a.shape)} tensor")
        x = self.materialize(a)
        if node.attr.get("transpose_a", False):
            x = self.emit("Transpose", [x], node.name + "__ta", perm=[1, 0]).output[0]
        w = self.const(b, node, "the weight matrix").astype(np.float32)
        wt = w if node.attr.get("transpose_b", False) else w.T  # Gemm takes [N, K] with transB = 1
        fused = node.attr.get("fused_ops", [])
        extra = args[2:]
        bias = np.zeros(wt.shape[0], np.float32)
        if fused and fused[0] == "BiasAdd":
            bias = self.const(extra[0], node, "the bias").astype(np.float32).reshape(-1)
            fused, extra = fused[1:], extra[1:]
        n = self.emit("Gemm", [x, self.init(node.name + "__w", np.ascontiguousarray(wt)),
                               self.init(node.name + "__b", bias)], node.name, transB=1)
        v = self.tensor(n, [a.shape[0], wt.shape[0]], tf_name=node.name)
        if fused:
            v = self.activation(node, fused[0], v, extra)
        return v

    op_MatMul = op_FusedMatMul = matmul


# ------------------------------------------------------------------ main

def sanitize(name):
    return name.split(":")[0].replace("/", "_") or "output"


def convert_file(json_path, out_path, input_name="input", input_layout=None, outputs=None):
    model, nodes, weights = load_model(json_path)
    if not outputs:
        sig = model.get("signature", {}).get("outputs", {}) or \
            model.get("userDefinedMetadata", {}).get("signature", {}).get("outputs", {})
        if not sig:
            raise ConversionError(f"{json_path}: no signature outputs; name them with --output")
        outputs = [(sanitize(k), v["name"]) for k, v in sorted(sig.items())]
    onnx_model = Converter(nodes, weights, input_layout, input_name).convert(outputs)
    data = onnx_model.SerializeToString()
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, out_path)
    return onnx_model


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--input", default="input", help="name of the ONNX input (default: input)")
    ap.add_argument("--input-layout", choices=["nhwc", "nchw"],
                    help="layout the graph's 4-D input is written in (default: nhwc, TensorFlow's)")
    ap.add_argument("--output", action="append", default=[], metavar="NAME=TENSOR")
    a = ap.parse_args(argv)
    outputs = []
    for o in a.output:
        name, sep, ref = o.partition("=")
        if not sep or not name or not ref:
            ap.error(f"--output '{o}': expected NAME=TENSOR")
        outputs.append((name, ref))
    try:
        convert_file(a.model, a.out, a.input, a.input_layout, outputs)
    except (ConversionError, OSError, json.JSONDecodeError, KeyError, onnx.checker.ValidationError) as e:
        print(f"tfjs_to_onnx: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
