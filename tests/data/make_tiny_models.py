#!/usr/bin/python3
"""Tiny ONNX models with the matting models' contracts, for the matting tests.

Usage: make_tiny_models.py OUTPUT_FOLDER

matting_rvm_red.onnx     RVM contract: inputs src [1,3,h,w], r1i [1,1,1,1], r2i/r3i
                         [1,1,h/2,w/2], r4i [1,1,2,2], downsample_ratio [1]; outputs fgr,
                         pha, r1o..r4o in that order (pha second, so it must be found by
                         name).  pha = the red plane of src plus every state upsampled or
                         summed plus (downsample_ratio - 0.4): it equals the red plane
                         exactly only when the states are zeros of the right shape and the
                         ratio is 0.4, and the run fails when r2i/r3i are not half the size
                         of src.
matting_rvm_zero.onnx    the same contract, pha all zeros (an empty matte).
matting_modnet_red.onnx  MODNet contract: one input [1,3,h,w] in -1..1; first output the
                         red plane mapped back to 0..1, a second output of ones after it.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def const(name, values, dtype=np.float32):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def red_plane(src, out):
    return helper.make_node("Slice", [src, "c0", "c1", "axis1"], [out])


def rvm(path, zero):
    f = TensorProto.FLOAT
    inputs = [
        helper.make_tensor_value_info("src", f, [1, 3, "h", "w"]),
        helper.make_tensor_value_info("r1i", f, [1, 1, 1, 1]),
        helper.make_tensor_value_info("r2i", f, [1, 1, "h2", "w2"]),
        helper.make_tensor_value_info("r3i", f, [1, 1, "h2", "w2"]),
        helper.make_tensor_value_info("r4i", f, [1, 1, 2, 2]),
        helper.make_tensor_value_info("downsample_ratio", f, [1]),
    ]
    outputs = [
        helper.make_tensor_value_info("fgr", f, [1, 3, "h", "w"]),
        helper.make_tensor_value_info("pha", f, [1, 1, "h", "w"]),
        helper.make_tensor_value_info("r1o", f, [1, 1, 1, 1]),
        helper.make_tensor_value_info("r2o", f, [1, 1, "h2", "w2"]),
        helper.make_tensor_value_info("r3o", f, [1, 1, "h2", "w2"]),
        helper.make_tensor_value_info("r4o", f, [1, 1, 2, 2]),
    ]
    inits = [
        const("c0", [0], np.int64), const("c1", [1], np.int64), const("axis1", [1], np.int64),
        const("zero", 0.0), const("ratio", 0.4), const("up2", [1, 1, 2, 2]),
    ]
    nodes = [
        red_plane("src", "red"),
        helper.make_node("Resize", ["r2i", "", "up2"], ["r2up"], mode="nearest"),
        helper.make_node("Resize", ["r3i", "", "up2"], ["r3up"], mode="nearest"),
        helper.make_node("ReduceSum", ["r1i"], ["r1sum"], keepdims=0),
        helper.make_node("ReduceSum", ["r4i"], ["r4sum"], keepdims=0),
        helper.make_node("Sub", ["downsample_ratio", "ratio"], ["ratio_off"]),
        helper.make_node("Add", ["red", "r2up"], ["s1"]),
        helper.make_node("Add", ["s1", "r3up"], ["s2"]),
        helper.make_node("Add", ["s2", "r1sum"], ["s3"]),
        helper.make_node("Add", ["s3", "r4sum"], ["s4"]),
        helper.make_node("Add", ["s4", "ratio_off"], ["alpha"]),
    ]
    if zero:
        nodes.append(helper.make_node("Mul", ["alpha", "zero"], ["pha"]))
    else:
        nodes.append(helper.make_node("Identity", ["alpha"], ["pha"]))
    nodes += [
        helper.make_node("Identity", ["src"], ["fgr"]),
        helper.make_node("Identity", ["r1i"], ["r1o"]),
        helper.make_node("Identity", ["r2i"], ["r2o"]),
        helper.make_node("Identity", ["r3i"], ["r3o"]),
        helper.make_node("Identity", ["r4i"], ["r4o"]),
    ]
    save(helper.make_graph(nodes, "tiny_rvm", inputs, outputs, initializer=inits), path)


def modnet(path):
    f = TensorProto.FLOAT
    inputs = [helper.make_tensor_value_info("image", f, [1, 3, "h", "w"])]
    outputs = [helper.make_tensor_value_info("alpha", f, [1, 1, "h", "w"]),
               helper.make_tensor_value_info("ones", f, [1, 1, "h", "w"])]
    inits = [const("c0", [0], np.int64), const("c1", [1], np.int64),
             const("axis1", [1], np.int64), const("one", 1.0), const("half", 0.5),
             const("zero_f", 0.0)]
    nodes = [
        red_plane("image", "red"),
        helper.make_node("Add", ["red", "one"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "half"], ["alpha"]),
        helper.make_node("Mul", ["red", "zero_f"], ["zeros"]),
        helper.make_node("Add", ["zeros", "one"], ["ones"]),
    ]
    save(helper.make_graph(nodes, "tiny_modnet", inputs, outputs, initializer=inits), path)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="brisquel-tests")
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    rvm(os.path.join(folder, "matting_rvm_red.onnx"), zero=False)
    rvm(os.path.join(folder, "matting_rvm_zero.onnx"), zero=True)
    modnet(os.path.join(folder, "matting_modnet_red.onnx"))


if __name__ == "__main__":
    main()
