#!/usr/bin/python3
"""Appends to an ONNX detector whose box heads end in distance distributions
(NanoDet's generalised focal loss heads) the step that turns each
distribution into a distance, so that the heads become YOLOV6 heads:
per cell, the distances to the box's left, top, right and bottom edges in
cells of the head's stride, measured from the cell's centre.

Usage: dfl_to_distance.py IN.onnx OUT.onnx --bins B OUTPUT [OUTPUT ...]

Each OUTPUT named must be [1, L, 4 * B]: L cells, then for each of the four
sides B bins (side-major), as NanoDet's box_stride8/16/32 are (B = 11).  It
is replaced by OUTPUT + "_dist" [1, L, 4]: the expectation of the softmax
over the side's bins, bin k standing for k cells.  The other outputs stay
as they are.  The appended operators (Reshape, Softmax, MatMul) are ones
OpenCV 4.6's importer takes.

Exit status 0 on success, 1 when the model cannot be read or an output is
missing or of another shape, 2 for bad arguments."""
import argparse
import sys


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--bins", type=int, required=True)
    p.add_argument("names", nargs="+", metavar="OUTPUT")
    a = p.parse_args()
    if a.bins < 2:
        p.error("--bins: at least 2")
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    try:
        m = onnx.load(a.input)
    except Exception as e:  # the file is not a readable model
        print(f"dfl_to_distance: cannot read {a.input}: {e}", file=sys.stderr)
        return 1
    g = m.graph
    outputs = {o.name: o for o in g.output}
    taken = {n for node in g.node for n in node.output} | {i.name for i in g.initializer}
    for name in a.names:
        o = outputs.get(name)
        if o is None:
            print(f"dfl_to_distance: {a.input} has no output {name!r} (outputs: {', '.join(outputs)})",
                  file=sys.stderr)
            return 1
        dims = [d.dim_value if d.HasField("dim_value") else -1 for d in o.type.tensor_type.shape.dim]
        if len(dims) != 3 or dims[0] != 1 or dims[1] < 1 or dims[2] != 4 * a.bins:
            print(f"dfl_to_distance: output {name!r} is {dims}, not [1, cells, 4 x {a.bins}]", file=sys.stderr)
            return 1
        cells = dims[1]
        new = name + "_dist"
        parts = {k: f"{name}_dfl_{k}" for k in ("shape", "bins", "flat", "grid", "soft", "sum")}
        if new in taken or any(v in taken for v in parts.values()):
            print(f"dfl_to_distance: {a.input} already has a tensor named like {new!r}", file=sys.stderr)
            return 1
        g.initializer.extend([
            numpy_helper.from_array(np.array([1, cells, 4, a.bins], np.int64), parts["shape"]),
            numpy_helper.from_array(np.arange(a.bins, dtype=np.float32).reshape(a.bins, 1), parts["bins"]),
            numpy_helper.from_array(np.array([1, cells, 4], np.int64), parts["flat"]),
        ])
        g.node.extend([
            helper.make_node("Reshape", [name, parts["shape"]], [parts["grid"]]),
            helper.make_node("Softmax", [parts["grid"]], [parts["soft"]], axis=3),
            helper.make_node("MatMul", [parts["soft"], parts["bins"]], [parts["sum"]]),
            helper.make_node("Reshape", [parts["sum"], parts["flat"]], [new]),
        ])
        index = list(g.output).index(o)
        g.output.remove(o)
        g.output.insert(index, helper.make_tensor_value_info(new, TensorProto.FLOAT, [1, cells, 4]))
    onnx.checker.check_model(m)
    onnx.save(m, a.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
