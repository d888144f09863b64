#!/usr/bin/python3
"""Build a stand-in for the portrait matting fallback model from MediaPipe's selfie segmentation.

The station's fallback matting model takes one float32 input [1, 3, H, W] (H and W
multiples of 32, RGB scaled to -1..1) and gives the alpha [1, 1, H, W] in 0..1 as its
first output.  The selfie segmentation model takes [1, 256, 256, 3] NHWC RGB in 0..1
(input `input_1:0`) and gives the person probability [1, 256, 256, 1] (`activation_10`).
The wrapper built here does:

    input [1,3,H,W] -> (x + 1) / 2 -> Resize to 256 x 256 (linear) -> Transpose to NHWC
        -> selfie segmentation graph -> Transpose back to NCHW
        -> Resize to H x W taken from Shape(input) (linear) -> output [1,1,H,W]

Resize with a `sizes` input and without `scales` needs opset 13, so the selfie graph
(exported at opset 11) is imported at opset 13: none of its operators (Add, Mul,
AveragePool, Clip, Concat, Conv, ConvTranspose, Relu, Reshape, Resize, Shape, Sigmoid,
Slice, Transpose) changes meaning between the two versions.

The output is a pure function of the input file, so its SHA-256 can be pinned.

Usage: make_modnet_standin.py selfie_segmentation.onnx modnet_int8.onnx
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
SELFIE_IN = "input_1:0"
SELFIE_OUT = "activation_10"
SIDE = 256
P = "brisquel_wrap"


def build(selfie):
    g = selfie.graph
    if [i.name for i in g.input] != [SELFIE_IN] or [o.name for o in g.output] != [SELFIE_OUT]:
        sys.exit("make_modnet_standin: unexpected inputs/outputs in the selfie model")
    opsets = {o.domain: o.version for o in selfie.opset_import}
    if set(opsets) - {"", "ai.onnx"} or max(opsets.values()) > OPSET:
        sys.exit(f"make_modnet_standin: unexpected opsets {opsets}")

    inits = [
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), f"{P}/one"),
        numpy_helper.from_array(np.array(2.0, dtype=np.float32), f"{P}/two"),
        numpy_helper.from_array(np.array([1, 3, SIDE, SIDE], dtype=np.int64), f"{P}/model_size"),
        numpy_helper.from_array(np.array([1, 1], dtype=np.int64), f"{P}/batch_channel"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), f"{P}/hw_start"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), f"{P}/hw_end"),
    ]
    resize_attrs = dict(mode="linear", coordinate_transformation_mode="half_pixel")
    pre = [
        helper.make_node("Add", ["input", f"{P}/one"], [f"{P}/shifted"], name=f"{P}/Add"),
        helper.make_node("Div", [f"{P}/shifted", f"{P}/two"], [f"{P}/unit"], name=f"{P}/Div"),
        helper.make_node("Resize", [f"{P}/unit", "", "", f"{P}/model_size"], [f"{P}/small"],
                         name=f"{P}/ResizeIn", **resize_attrs),
        helper.make_node("Transpose", [f"{P}/small"], [SELFIE_IN], name=f"{P}/ToNHWC", perm=[0, 2, 3, 1]),
    ]
    post = [
        helper.make_node("Transpose", [SELFIE_OUT], [f"{P}/mask"], name=f"{P}/ToNCHW", perm=[0, 3, 1, 2]),
        helper.make_node("Shape", ["input"], [f"{P}/in_shape"], name=f"{P}/Shape"),
        helper.make_node("Slice", [f"{P}/in_shape", f"{P}/hw_start", f"{P}/hw_end"], [f"{P}/hw"],
                         name=f"{P}/SliceHW"),
        helper.make_node("Concat", [f"{P}/batch_channel", f"{P}/hw"], [f"{P}/out_size"],
                         name=f"{P}/OutSize", axis=0),
        helper.make_node("Resize", [f"{P}/mask", "", "", f"{P}/out_size"], ["output"],
                         name=f"{P}/ResizeOut", **resize_attrs),
    ]
    graph = helper.make_graph(
        pre + list(g.node) + post,
        "modnet_standin_selfie_segmentation",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, "height", "width"])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, "height", "width"])],
        initializer=inits + list(g.initializer),
    )
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        producer_name="brisquel-tools",
        producer_version="1",
        doc_string="Stand-in for the fallback matting model: MediaPipe selfie segmentation "
                   "wrapped to take [1,3,H,W] RGB in -1..1 and give alpha [1,1,H,W] in 0..1.",
    )
    # Pin the IR version so the bytes do not depend on the onnx package's default.
    model.ir_version = 7
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source", help="selfie_segmentation.onnx")
    ap.add_argument("target", help="modnet_int8.onnx to write")
    args = ap.parse_args()
    model = build(onnx.load(args.source))
    onnx.checker.check_model(model)
    onnx.save(model, args.target)


if __name__ == "__main__":
    main()
