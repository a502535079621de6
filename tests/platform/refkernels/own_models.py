#!/usr/bin/python3
"""Writes the small ONNX models of own_model_test into a directory.

Usage: own_models.py DIR

Detectors (input [1, 3, 96, 128], RGB in 0..1): each head is a 1 x 1
convolution over the picture averaged per cell of its stride, so a colour
patch that fills a cell lights that cell up.  Layer 0 (stride 8) answers
green, layer 1 (stride 16) red, layer 2 (stride 32) blue; only anchor 1
has an objectness that the colour raises, and the colour's own class wins
there (green class 1, red class 0, blue class 2), less so from layer to
layer so that the objects' scores lie well apart.

  det_v5.onnx      YOLOV5 heads [1, 3, h, w, 8] of logits, as YOLOv5's export
                   in training mode writes them (convolution, reshape, transpose)
  det_v5_sig.onnx  YOLOV5 heads [1, 24, h, w] ending in a sigmoid
  det_v5_wide.onnx det_v5.onnx for a 16:9 input of 256 x 144
  det_v6.onnx      YOLOV6 heads per stride: class scores [1, 3, h, w] ending in
                   a sigmoid, box distances in cells [1, 4, h * w]
  bad_heads.onnx   one head on a 4 x 5 grid, which no stride of the input has

Plain networks (input [1, 3, 112, 112]):

  feature.onnx     "embedding" [1, 512] = W . (mean R, G, B) + b
  range.onnx       the same with ten values of b at 5, beyond int16 shift 14
  two_inputs.onnx  two picture inputs
  dynamic.onnx     the feature network with an input of unnamed size

The weights are fixed numbers, not random, so that the test can state
what the heads give."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

W, H, C = 128, 96, 3
K = 5 + C
STRIDES = (8, 16, 32)
# Colour channel (RGB order) each layer answers, and the class it raises.
CHANNEL = (1, 0, 2)
TARGET = (1, 0, 2)


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def graph(nodes, inputs, outputs, inits, name):
    g = helper.make_graph(nodes, name, inputs, outputs, inits)
    return helper.make_model(g, opset_imports=[helper.make_opsetid("", 11)], producer_name="own_models.py")


def pooled(i, nodes, w=W, h=H):
    s = STRIDES[i]
    nodes.append(helper.make_node("AveragePool", ["images"], [f"pool{i}"], kernel_shape=[s, s], strides=[s, s]))
    return f"pool{i}", h // s, w // s


def v5_weights(i):
    """Conv weights [3K, 3] and bias [3K] of layer i; channel a * K + k."""
    w = np.zeros((3 * K, 3), np.float32)
    b = np.zeros(3 * K, np.float32)
    ch = CHANNEL[i]
    for a in range(3):
        o = a * K
        w[o + 0, ch], b[o + 0] = 0.5, 0.1 * a  # p0
        w[o + 1, ch] = -0.3  # p1
        b[o + 2] = 0.2  # p2
        w[o + 3, ch], b[o + 3] = 0.4, -0.2  # p3
        if a == 1:
            w[o + 4, ch], b[o + 4] = 16.0, -8.0  # objectness
        else:
            b[o + 4] = -9.0
        for c in range(C):
            if c == TARGET[i]:
                w[o + 5 + c, ch], b[o + 5 + c] = 4.0, -1.0 - i  # layers score apart
            else:
                b[o + 5 + c] = -2.0
    return w, b


def conv(name, src, w, b, inits, nodes):
    inits.append(numpy_helper.from_array(w.reshape(w.shape[0], w.shape[1], 1, 1), name + "_w"))
    inits.append(numpy_helper.from_array(b, name + "_b"))
    nodes.append(helper.make_node("Conv", [src, name + "_w", name + "_b"], [name], kernel_shape=[1, 1]))


def detector_v5(sigmoid_4d, width=W, height=H):
    nodes, inits, outs = [], [], []
    for i in range(3):
        src, h, w = pooled(i, nodes, width, height)
        conv(f"head{i}", src, *v5_weights(i), inits, nodes)
        if sigmoid_4d:
            nodes.append(helper.make_node("Sigmoid", [f"head{i}"], [f"out{i}"]))
            outs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT, [1, 3 * K, h, w]))
        else:
            inits.append(numpy_helper.from_array(np.array([1, 3, K, h, w], np.int64), f"shape{i}"))
            nodes.append(helper.make_node("Reshape", [f"head{i}", f"shape{i}"], [f"r{i}"]))
            nodes.append(helper.make_node("Transpose", [f"r{i}"], [f"out{i}"], perm=[0, 1, 3, 4, 2]))
            outs.append(helper.make_tensor_value_info(f"out{i}", TensorProto.FLOAT, [1, 3, h, w, K]))
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    return graph(nodes, [x], outs, inits, "det_v5")


def detector_v6():
    nodes, inits, outs = [], [], []
    for i in range(3):
        src, h, w = pooled(i, nodes)
        ch = CHANNEL[i]
        wc = np.zeros((C, 3), np.float32)
        bc = np.full(C, -4.0, np.float32)
        wc[TARGET[i], ch] = 8.0
        bc[TARGET[i]] = -4.0 - i
        conv(f"cls{i}", src, wc, bc, inits, nodes)
        nodes.append(helper.make_node("Sigmoid", [f"cls{i}"], [f"cls_out{i}"]))
        outs.append(helper.make_tensor_value_info(f"cls_out{i}", TensorProto.FLOAT, [1, C, h, w]))
        # Distances left, top, right, bottom in cells: 1 + v, 0.5 + v, 1.5, 1 + 0.5 v.
        wb = np.zeros((4, 3), np.float32)
        wb[0, ch], wb[1, ch], wb[3, ch] = 1.0, 1.0, 0.5
        bb = np.array([1.0, 0.5, 1.5, 1.0], np.float32)
        conv(f"box{i}", src, wb, bb, inits, nodes)
        inits.append(numpy_helper.from_array(np.array([1, 4, h * w], np.int64), f"bshape{i}"))
        nodes.append(helper.make_node("Reshape", [f"box{i}", f"bshape{i}"], [f"box_out{i}"]))
        outs.append(helper.make_tensor_value_info(f"box_out{i}", TensorProto.FLOAT, [1, 4, h * w]))
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, H, W])
    return graph(nodes, [x], outs, inits, "det_v6")


def bad_heads():
    nodes, inits = [], []
    nodes.append(helper.make_node("AveragePool", ["images"], ["pool"], kernel_shape=[24, 24], strides=[24, 24]))
    conv("head", "pool", *v5_weights(0), inits, nodes)
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, H, W])
    out = helper.make_tensor_value_info("head", TensorProto.FLOAT, [1, 3 * K, 4, 5])
    return graph(nodes, [x], [out], inits, "bad_heads")


def feature_weights(big):
    k = np.arange(512, dtype=np.float32)
    w = np.stack([np.sin(0.05 * k), np.cos(0.07 * k), np.sin(0.11 * k + 1.0)], axis=1).astype(np.float32)
    b = (0.2 * np.cos(0.13 * k)).astype(np.float32)
    if big:
        b[100:110] = 5.0
    return w, b


def feature(big=False, dims=(1, 3, 112, 112), second_input=False):
    w, b = feature_weights(big)
    inits = [numpy_helper.from_array(w, "fc_w"), numpy_helper.from_array(b, "fc_b")]
    nodes = [
        helper.make_node("GlobalAveragePool", ["image"], ["gap"]),
        helper.make_node("Flatten", ["gap"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["embedding"], transB=1),
    ]
    inputs = [helper.make_tensor_value_info("image", TensorProto.FLOAT, list(dims))]
    if second_input:
        inputs.append(helper.make_tensor_value_info("mask", TensorProto.FLOAT, list(dims)))
    out = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 512])
    return graph(nodes, inputs, [out], inits, "feature")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    d = sys.argv[1]
    save(detector_v5(False), f"{d}/det_v5.onnx")
    save(detector_v5(True), f"{d}/det_v5_sig.onnx")
    save(detector_v5(False, 256, 144), f"{d}/det_v5_wide.onnx")
    save(detector_v6(), f"{d}/det_v6.onnx")
    save(bad_heads(), f"{d}/bad_heads.onnx")
    save(feature(), f"{d}/feature.onnx")
    save(feature(big=True), f"{d}/range.onnx")
    save(feature(second_input=True), f"{d}/two_inputs.onnx")
    save(feature(dims=(1, 3, "height", "width")), f"{d}/dynamic.onnx")


if __name__ == "__main__":
    main()
