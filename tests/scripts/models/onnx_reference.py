"""A small numpy executor of ONNX graphs, for the operators of the BlazeFace
files: the second path their outputs through OpenCV are checked against.
Written from the ONNX operator definitions (NCHW, pads as [begins...,
ends...]), in float64."""
import numpy as np
import onnx
from onnx import numpy_helper


def conv(x, w, b, a):
    group = a.get("group", 1)
    sh, sw = a.get("strides", [1, 1])
    dh, dw = a.get("dilations", [1, 1])
    t, l, bo, r = a.get("pads", [0, 0, 0, 0])
    x = np.pad(x, [(0, 0), (0, 0), (t, bo), (l, r)])
    n, c, h, wd = x.shape
    cout, cin_g, kh, kw = w.shape
    oh = (h - (kh - 1) * dh - 1) // sh + 1
    ow = (wd - (kw - 1) * dw - 1) // sw + 1
    out = np.zeros((n, cout, oh, ow))
    per = cout // group
    for g in range(group):
        xs = x[:, g * cin_g:(g + 1) * cin_g]
        ws = w[g * per:(g + 1) * per]
        for i in range(kh):
            for j in range(kw):
                patch = xs[:, :, i * dh: i * dh + (oh - 1) * sh + 1: sh, j * dw: j * dw + (ow - 1) * sw + 1: sw]
                out[:, g * per:(g + 1) * per] += np.einsum("nchw,oc->nohw", patch, ws[:, :, i, j])
    return out + (b.reshape(1, -1, 1, 1) if b is not None else 0)


def maxpool(x, a):
    kh, kw = a["kernel_shape"]
    sh, sw = a.get("strides", [1, 1])
    t, l, bo, r = a.get("pads", [0, 0, 0, 0])
    x = np.pad(x, [(0, 0), (0, 0), (t, bo), (l, r)], constant_values=-np.inf)
    oh = (x.shape[2] - kh) // sh + 1
    ow = (x.shape[3] - kw) // sw + 1
    return np.max([x[:, :, i: i + (oh - 1) * sh + 1: sh, j: j + (ow - 1) * sw + 1: sw]
                   for i in range(kh) for j in range(kw)], axis=0)


def run(path, feeds):
    """Every graph output, by name, for the inputs in `feeds`."""
    model = onnx.load(path)
    vals = {i.name: numpy_helper.to_array(i).astype(np.float64) if numpy_helper.to_array(i).dtype.kind == "f"
            else numpy_helper.to_array(i) for i in model.graph.initializer}
    vals.update({k: np.asarray(v, np.float64) for k, v in feeds.items()})
    for node in model.graph.node:
        a = {x.name: onnx.helper.get_attribute_value(x) for x in node.attribute}
        ins = [vals[i] if i else None for i in node.input]
        op = node.op_type
        if op == "Transpose":
            y = np.transpose(ins[0], a["perm"])
        elif op == "Conv":
            y = conv(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a)
        elif op == "Relu":
            y = np.maximum(ins[0], 0)
        elif op == "Add":
            y = ins[0] + ins[1]
        elif op == "MaxPool":
            y = maxpool(ins[0], a)
        elif op == "ConstantOfShape":
            fill = numpy_helper.to_array(a["value"]).reshape(-1)[0] if "value" in a else 0.0
            y = np.full(ins[0].astype(int), fill, np.float64)
        elif op == "Concat":
            y = np.concatenate(ins, a["axis"])
        elif op == "Reshape":
            y = ins[0].reshape(ins[1].astype(int))
        else:
            raise NotImplementedError(f"{node.name}: {op}")
        vals[node.output[0]] = y
    return {o.name: vals[o.name] for o in model.graph.output}
