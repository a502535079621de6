#!/usr/bin/python3
"""The TF.js-to-ONNX converter, operator by operator: each case writes a
small TF.js graph model (JSON and weight shard), converts it, runs the ONNX
file through OpenCV's DNN module and compares the outputs with the
independent numpy executor (tfjs_reference.py) on the same random input.
Tolerance: |onnx - reference| <= 1e-4 * max(1, max |reference|) for every
element (float32 against float64; the largest seen is about 1e-6)."""
import base64
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts", "models"))
sys.path.insert(0, HERE)

try:
    import cv2
    import numpy as np
    import onnx
except ImportError as e:  # the test group of scripts/install-deps.sh installs them
    print(f"SKIP: converter: {e.name} is not installed (python3-opencv, python3-onnx, python3-numpy)")
    sys.exit(77)

import tfjs_reference  # noqa: E402
import tfjs_to_onnx  # noqa: E402

TOLERANCE = 1e-4
rng = np.random.default_rng(26)


def s64(text):
    return base64.b64encode(text.encode()).decode()


def attrs(**kw):
    """TF.js JSON attributes from Python values."""
    out = {}
    for k, v in kw.items():
        if isinstance(v, bool):
            out[k] = {"b": v}
        elif isinstance(v, int):
            out[k] = {"i": str(v)}
        elif isinstance(v, float):
            out[k] = {"f": v}
        elif isinstance(v, str):
            out[k] = {"s": s64(v)}
        elif v and isinstance(v[0], str):
            out[k] = {"list": {"s": [s64(x) for x in v]}}
        else:
            out[k] = {"list": {"i": [str(x) for x in v]}}
    return out


class Graph:
    """Builds a TF.js graph model: nodes, and constants stored in the
    weights manifest (float32 by default, or quantised as TF.js stores
    them)."""

    def __init__(self, input_shape, quant=None):
        self.nodes = [{"name": "x", "op": "Placeholder",
                       "attr": {"shape": {"shape": {"dim": [{"size": str(d)} for d in input_shape]}},
                                "dtype": {"type": "DT_FLOAT"}}}]
        self.weights, self.blobs = [], []
        self.quant = quant
        self.input_shape = input_shape
        self.n = 0

    def const(self, value, dtype=None):
        value = np.asarray(value)
        self.n += 1
        name = f"c{self.n}"
        dtype = dtype or ("int32" if value.dtype.kind in "iu" else "float32")
        entry = {"name": name, "shape": list(value.shape), "dtype": dtype}
        if dtype == "float32" and self.quant == "float16":
            entry["quantization"] = {"dtype": "float16"}
            self.blobs.append(value.astype("<f2").tobytes())
        elif dtype == "float32" and self.quant == "uint8":
            lo, hi = float(value.min()), float(value.max())
            scale = (hi - lo) / 255 or 1.0
            entry["quantization"] = {"dtype": "uint8", "scale": scale, "min": lo}
            self.blobs.append(np.round((value - lo) / scale).astype(np.uint8).tobytes())
        else:
            self.blobs.append(value.astype("<i4" if dtype == "int32" else "<f4").tobytes())
        self.weights.append(entry)
        self.nodes.append({"name": name, "op": "Const", "attr": {"dtype": {"type": "DT_FLOAT"}}})
        return name

    def op(self, op, inputs, **kw):
        self.n += 1
        name = f"{op.lower().strip('_')}{self.n}"
        self.nodes.append({"name": name, "op": op, "input": list(inputs), "attr": attrs(**kw)})
        return name

    def write(self, folder, outputs):
        with open(os.path.join(folder, "w.bin"), "wb") as f:
            f.write(b"".join(self.blobs))
        model = {"format": "graph-model", "modelTopology": {"node": self.nodes},
                 "weightsManifest": [{"paths": ["w.bin"], "weights": self.weights}],
                 "signature": {"outputs": {f"out{i}": {"name": o} for i, o in enumerate(outputs)}}}
        path = os.path.join(folder, "model.json")
        with open(path, "w") as f:
            json.dump(model, f)
        return path


def w(*shape):
    return rng.standard_normal(shape).astype(np.float32) * 0.5


def conv_attrs(strides=(1, 1), padding="SAME", dil=(1, 1), **kw):
    return dict(strides=[1, strides[0], strides[1], 1], padding=padding,
                dilations=[1, dil[0], dil[1], 1], data_format="NHWC", **kw)


# Each case builds a graph on input NHWC (unless it says NCHW) and names its outputs.
def case_conv(strides, padding, dil=(1, 1), shape=(1, 7, 9, 3), k=(3, 3), explicit=None):
    def build(g):
        extra = {"explicit_paddings": explicit} if explicit else {}
        return [g.op("Conv2D", ["x", g.const(w(k[0], k[1], shape[3], 4))],
                     **conv_attrs(strides, padding, dil, **extra))]
    return shape, build


def case_fused_conv(acts, depthwise=False, mult=1):
    def build(g):
        cin = 3
        cout = cin * mult if depthwise else 5
        filt = w(3, 3, cin, mult if depthwise else 5)
        ins = ["x", g.const(filt), g.const(w(cout))]
        extra = {}
        if "Prelu" in acts:
            ins.append(g.const(w(cout)))
        if "LeakyRelu" in acts:
            extra["leakyrelu_alpha"] = 0.15
        op = "FusedDepthwiseConv2dNative" if depthwise else "_FusedConv2D"
        return [g.op(op, ins, fused_ops=["BiasAdd"] + acts, num_args=len(ins) - 2,
                     **conv_attrs((2, 2) if depthwise else (1, 1), **extra))]
    return (1, 9, 8, 3), build


def case_depthwise(mult, strides):
    def build(g):
        return [g.op("DepthwiseConv2dNative", ["x", g.const(w(3, 3, 4, mult))], **conv_attrs(strides))]
    return (1, 8, 7, 4), build


def case_pad_conv():  # a zero Pad before a VALID convolution becomes its padding
    def build(g):
        p = g.op("Pad", ["x", g.const(np.array([[0, 0], [1, 2], [2, 1], [0, 0]], np.int32))])
        return [g.op("Conv2D", [p, g.const(w(3, 3, 3, 4))], **conv_attrs((2, 2), "VALID"))]
    return (1, 8, 9, 3), build


def case_channel_pad():  # residual channel padding, as in the face mesh graph
    def build(g):
        c = g.op("Conv2D", ["x", g.const(w(1, 1, 3, 4))], **conv_attrs())
        mp = g.op("MaxPool", [c], ksize=[1, 2, 2, 1], strides=[1, 2, 2, 1], padding="VALID", data_format="NHWC")
        p = g.op("Pad", [mp, g.const(np.array([[0, 0], [0, 0], [0, 0], [0, 4]], np.int32))])
        d = g.op("Conv2D", [mp, g.const(w(3, 3, 4, 8))], **conv_attrs())
        return [g.op("AddV2", [p, d])]
    return (1, 8, 10, 3), build


def case_shared_pad():  # a Pad that two operators read and neither can take
    def build(g):
        p = g.op("Pad", ["x", g.const(np.array([[0, 0], [1, 0], [0, 2], [0, 0]], np.int32))])
        return [g.op("Relu", [p]), g.op("Sigmoid", [p])]
    return (1, 4, 5, 3), build


def case_pool(op, padding, k=3, s=2):
    def build(g):
        return [g.op(op, ["x"], ksize=[1, k, k, 1], strides=[1, s, s, 1], padding=padding, data_format="NHWC")]
    return (1, 9, 8, 3), build


def case_padv2_maxpool():  # a -inf PadV2 before max pooling (NCHW graph, as NanoDet's)
    def build(g):
        t = g.op("Transpose", ["x", g.const(np.array([0, 2, 3, 1], np.int32))])
        p = g.op("PadV2", [t, g.const(np.array([[0, 0], [1, 1], [1, 1], [0, 0]], np.int32)),
                           g.const(np.array(-np.inf, np.float32))])
        m = g.op("MaxPool", [p], ksize=[1, 3, 3, 1], strides=[1, 2, 2, 1], padding="VALID", data_format="NHWC")
        return [g.op("Transpose", [m, g.const(np.array([0, 3, 1, 2], np.int32))])]
    return (1, 3, 9, 10), build


def case_nchw_block():  # NCHW graph: Pad in NCHW, transpose, conv, bias Add, back, LeakyRelu
    def build(g):
        p = g.op("Pad", ["x", g.const(np.array([[0, 0], [0, 0], [1, 1], [1, 1]], np.int32))])
        t = g.op("Transpose", [p, g.const(np.array([0, 2, 3, 1], np.int32))])
        c = g.op("Conv2D", [t, g.const(w(3, 3, 3, 6))], **conv_attrs((1, 1), "VALID"))
        a = g.op("Add", [c, g.const(w(6))])
        b = g.op("Transpose", [a, g.const(np.array([0, 3, 1, 2], np.int32))])
        lr = g.op("LeakyRelu", [b], alpha=0.1)
        s = g.op("SplitV", [lr, g.const(np.array([4, 2], np.int32)), g.const(np.array(1, np.int32))],
                 num_split=2)
        sig = g.op("Sigmoid", [s])
        r1 = g.op("Reshape", [sig, g.const(np.array([1, 4, -1], np.int32))])
        r2 = g.op("Reshape", [s + ":1", g.const(np.array([1, 2, -1], np.int32))])
        return [g.op("Transpose", [r1, g.const(np.array([0, 2, 1], np.int32))]),
                g.op("Transpose", [r2, g.const(np.array([0, 2, 1], np.int32))])]
    return (1, 3, 6, 7), build


def case_batchnorm_clip():  # conv, Mul and Add of per-channel constants, Relu, Minimum 6, Maximum 0
    def build(g):
        c = g.op("DepthwiseConv2dNative", ["x", g.const(w(3, 3, 3, 1))], **conv_attrs())
        m = g.op("Mul", [c, g.const(w(3) + 2)])
        a = g.op("Add", [m, g.const(w(3))])
        r = g.op("Relu", [a])
        lo = g.op("Minimum", [r, g.const(np.array(0.6, np.float32))])
        return [g.op("Maximum", [lo, g.const(np.array(0.0, np.float32))])]
    return (1, 6, 7, 3), build


def case_elementwise():  # tensor-tensor and tensor-constant arithmetic not next to a convolution
    def build(g):
        r = g.op("Relu", ["x"])
        s = g.op("Sigmoid", ["x"])
        a = g.op("AddV2", [r, s])
        m = g.op("Mul", [a, g.const(w(3))])
        d = g.op("Sub", [m, g.const(w(3))])
        t = g.op("Tanh", [d])
        return [g.op("Prelu", [g.op("Sub", [t, s]), g.const(w(3))])]
    return (1, 5, 6, 3), build


def case_concat_split():
    def build(g):
        a = g.op("Conv2D", ["x", g.const(w(1, 1, 3, 2))], **conv_attrs())
        b = g.op("Relu6", [g.op("Conv2D", ["x", g.const(w(3, 3, 3, 4))], **conv_attrs())])
        c = g.op("ConcatV2", [a, b, "x", g.const(np.array(-1, np.int32))], N=3)
        s = g.op("Split", [g.const(np.array(3, np.int32)), c], num_split=3)
        return [s, s + ":2"]
    return (1, 5, 4, 3), build


def case_flatten():  # NHWC flattening order must survive the NCHW storage
    def build(g):
        c = g.op("Conv2D", ["x", g.const(w(3, 3, 3, 4))], **conv_attrs((2, 2)))
        return [g.op("Reshape", [c, g.const(np.array([1, -1], np.int32))])]
    return (1, 6, 5, 3), build


def case_resize(size, align=False, half=False):
    def build(g):
        return [g.op("ResizeBilinear", ["x", g.const(np.array(size, np.int32))],
                     align_corners=align, half_pixel_centers=half)]
    return (1, 4, 5, 3), build


def case_head(keep=False):  # global mean, dense layers, softmax and sigmoid heads
    def build(g):
        c = g.op("Conv2D", ["x", g.const(w(3, 3, 3, 8))], **conv_attrs())
        mean = g.op("Mean", [c, g.const(np.array([1, 2], np.int32))], keep_dims=keep)
        if keep:
            return [mean]
        f = g.op("_FusedMatMul", [mean, g.const(w(8, 6)), g.const(w(6))], fused_ops=["BiasAdd", "Relu"],
                 transpose_a=False, transpose_b=False, num_args=1)
        age = g.op("Softmax", [g.op("MatMul", [f, g.const(w(6, 5))], transpose_a=False, transpose_b=False)])
        gt = g.op("_FusedMatMul", [f, g.const(w(1, 6)), g.const(w(1))], fused_ops=["BiasAdd"],
                  transpose_a=False, transpose_b=True, num_args=1)
        return [mean, g.op("Sigmoid", [gt]), age]
    return (1, 6, 6, 3), build


def case_dense_affine():  # constants after a dense layer go into it; after Sigmoid they stay
    def build(g):
        f = g.op("Reshape", ["x", g.const(np.array([1, -1], np.int32))])
        d = g.op("MatMul", [f, g.const(w(12, 5))], transpose_a=False, transpose_b=False)
        a = g.op("Sub", [g.op("Mul", [d, g.const(w(5))]), g.const(w(1, 5))])
        s = g.op("Sigmoid", [a])
        return [g.op("AddV2", [g.op("RealDiv", [s, g.const(w(5) + 3)]), g.const(np.float32(0.5))])]
    return (1, 2, 2, 3), build


def case_pruned():  # a branch that feeds no output is dropped, even with an unknown operator
    def build(g):
        g.op("Erf", [g.op("Relu", ["x"])])
        return [g.op("Sigmoid", ["x"])]
    return (1, 4, 4, 3), build


CASES = {
    "conv SAME stride 1": case_conv((1, 1), "SAME"),
    "conv SAME stride 2, odd sizes": case_conv((2, 2), "SAME", shape=(1, 7, 8, 3)),
    "conv SAME 1x1 stride 3": case_conv((3, 3), "SAME", k=(1, 1)),
    "conv VALID dilation 2": case_conv((1, 1), "VALID", dil=(2, 2), shape=(1, 9, 9, 3)),
    "conv EXPLICIT padding": case_conv((1, 2), "EXPLICIT", explicit=[0, 0, 1, 2, 0, 1, 0, 0]),
    "fused conv BiasAdd": case_fused_conv([]),
    "fused conv Relu": case_fused_conv(["Relu"]),
    "fused conv Relu6": case_fused_conv(["Relu6"]),
    "fused conv Prelu": case_fused_conv(["Prelu"]),
    "fused conv LeakyRelu": case_fused_conv(["LeakyRelu"]),
    "fused depthwise Relu6, multiplier 2": case_fused_conv(["Relu6"], depthwise=True, mult=2),
    "fused depthwise Prelu": case_fused_conv(["Prelu"], depthwise=True),
    "depthwise multiplier 1 stride 1": case_depthwise(1, (1, 1)),
    "depthwise multiplier 3 stride 2": case_depthwise(3, (2, 2)),
    "zero Pad into conv": case_pad_conv(),
    "channel Pad and residual Add": case_channel_pad(),
    "Pad read by two operators": case_shared_pad(),
    "MaxPool SAME": case_pool("MaxPool", "SAME"),
    "MaxPool VALID": case_pool("MaxPool", "VALID", k=2, s=2),
    "AvgPool SAME (padding not counted)": case_pool("AvgPool", "SAME"),
    "AvgPool VALID": case_pool("AvgPool", "VALID", k=2, s=1),
    "PadV2 -inf into MaxPool, NCHW graph": case_padv2_maxpool(),
    "NCHW graph: transposes, bias, LeakyRelu, SplitV, Reshape": case_nchw_block(),
    "batch norm folded, Relu Minimum Maximum as Clip": case_batchnorm_clip(),
    "elementwise Add Mul Sub Tanh Prelu": case_elementwise(),
    "ConcatV2 and Split on channels": case_concat_split(),
    "Reshape flattens in NHWC order": case_flatten(),
    "ResizeBilinear half-pixel x2": case_resize([8, 10], half=True),
    "ResizeBilinear half-pixel 4x5 to 7x3": case_resize([7, 3], half=True),
    "ResizeBilinear align corners": case_resize([7, 9], align=True),
    "ResizeBilinear asymmetric": case_resize([8, 10]),
    "Mean, MatMul, FusedMatMul, Softmax, Sigmoid": case_head(),
    "Mean keep_dims": case_head(keep=True),
    "dense layer with constants after it": case_dense_affine(),
    "dangling branch pruned": case_pruned(),
}


def run_case(folder, shape, build, quant=None, nchw_input=False):
    g = Graph(shape, quant)
    outputs = build(g)
    path = g.write(folder, outputs)
    out = os.path.join(folder, "model.onnx")
    model = tfjs_to_onnx.convert_file(path, out, outputs=[(f"out{i}", o) for i, o in enumerate(outputs)],
                                      input_layout="nchw" if nchw_input else None)
    x = rng.standard_normal(shape).astype(np.float32)
    phys = x if nchw_input or len(shape) != 4 else x.transpose(0, 3, 1, 2)
    net = cv2.dnn.readNetFromONNX(out)
    net.setInput(np.ascontiguousarray(phys))
    got = net.forward([f"out{i}" for i in range(len(outputs))])
    want = tfjs_reference.run(path, {"x": x}, outputs)
    return model, got, want


class ConverterTest(unittest.TestCase):
    def check(self, got, want):
        for g, r in zip(got, want):
            self.assertEqual(tuple(g.shape), tuple(np.shape(r)))
            err = float(np.abs(g - r).max())
            self.assertLessEqual(err, TOLERANCE * max(1.0, float(np.abs(r).max())), f"max |diff| {err}")

    def test_operators(self):
        for name, (shape, build) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                nchw = "NCHW graph" in name
                _, got, want = run_case(d, shape, build, nchw_input=nchw)
                self.check(got, want)

    def test_quantised_weights(self):
        for quant in ("float16", "uint8"):
            with self.subTest(quant), tempfile.TemporaryDirectory() as d:
                _, got, want = run_case(d, *case_fused_conv(["Prelu"]), quant=quant)
                self.check(got, want)

    def test_graph_shape(self):
        """What OpenCV 4.6 needs of the written graph: NCHW input, no
        Transpose where the layout can be tracked, Pad taken into the
        convolution, Gemm with transB = 1 and a bias, Clip in attribute
        form (opset 10), nothing left of a pruned branch."""
        with tempfile.TemporaryDirectory() as d:
            model, _, _ = run_case(d, *case_fused_conv(["Relu"]))
            self.assertEqual([x.dim_value for x in model.graph.input[0].type.tensor_type.shape.dim], [1, 3, 9, 8])
        ops = {}
        for name in ("zero Pad into conv", "Pad read by two operators", "Mean, MatMul, FusedMatMul, Softmax, Sigmoid",
                     "batch norm folded, Relu Minimum Maximum as Clip", "dangling branch pruned",
                     "NCHW graph: transposes, bias, LeakyRelu, SplitV, Reshape"):
            with tempfile.TemporaryDirectory() as d:
                model, _, _ = run_case(d, *CASES[name], nchw_input="NCHW graph" in name)
                ops[name] = model
        types = {k: [n.op_type for n in m.graph.node] for k, m in ops.items()}
        self.assertEqual(types["zero Pad into conv"], ["Conv", "Transpose"])
        self.assertEqual(types["Pad read by two operators"].count("Pad"), 1)
        gemms = [n for n in ops["Mean, MatMul, FusedMatMul, Softmax, Sigmoid"].graph.node if n.op_type == "Gemm"]
        self.assertEqual(len(gemms), 3)
        for n in gemms:
            self.assertEqual(len(n.input), 3)
            self.assertIn(onnx.helper.make_attribute("transB", 1), n.attribute)
        self.assertEqual(types["batch norm folded, Relu Minimum Maximum as Clip"], ["Conv", "Clip", "Transpose"])
        self.assertEqual(ops["batch norm folded, Relu Minimum Maximum as Clip"].opset_import[0].version, 10)
        self.assertEqual(types["dangling branch pruned"], ["Sigmoid", "Transpose"])
        self.assertNotIn("Pad", types["NCHW graph: transposes, bias, LeakyRelu, SplitV, Reshape"])
        self.assertEqual(types["NCHW graph: transposes, bias, LeakyRelu, SplitV, Reshape"].count("Transpose"), 2)

    def test_refusals(self):
        """Clear errors for what cannot be converted."""
        def unknown_op(g):
            return [g.op("Erf", ["x"])]

        def short_weights(g):
            out = g.op("Conv2D", ["x", g.const(w(3, 3, 3, 4))], **conv_attrs())
            g.weights[0]["shape"] = [3, 3, 3, 5]
            return [out]

        for build, message in ((unknown_op, "operator Erf is not supported"),
                               (short_weights, "runs past the end of its shards")):
            with self.subTest(message), tempfile.TemporaryDirectory() as d:
                g = Graph((1, 4, 4, 3))
                path = g.write(d, build(g))
                with self.assertRaisesRegex(tfjs_to_onnx.ConversionError, message):
                    tfjs_to_onnx.convert_file(path, os.path.join(d, "m.onnx"))
                self.assertFalse(os.path.exists(os.path.join(d, "m.onnx")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
