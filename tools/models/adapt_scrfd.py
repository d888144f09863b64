#!/usr/bin/python3
"""Adapt an SCRFD-500M (with keypoints) ONNX export to the station's face detector.

The export has nine outputs out0..out8 (scores, box distances, keypoint offsets for
strides 8, 16 and 32) and its scores are probabilities, the sigmoid being part of
the graph.  The detector reads outputs by name (score_*, bbox_*, kps_* with the
stride as suffix) and treats each score as a logit, so this script

  * renames out3..out8 to bbox_8, bbox_16, bbox_32, kps_8, kps_16, kps_32;
  * appends to each score output p the nodes Clip(p, 1e-6, 1 - 1e-6),
    Sub(1, p), Div(p, 1 - p), Log, and names the results score_8, score_16, score_32.

The input (`images`, float32 [1, 3, 640, 640]) and the opset are left unchanged.
The output is a pure function of the input file, so its SHA-256 can be pinned.

Usage: adapt_scrfd.py scrfd_500m_kps.onnx det_500m.onnx
"""
import argparse
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

STRIDES = (8, 16, 32)
SCORE_OUTS = ("out0", "out1", "out2")
BBOX_OUTS = ("out3", "out4", "out5")
KPS_OUTS = ("out6", "out7", "out8")
EPS = 1e-6
PREFIX = "brisquel_logit"


def rename_tensor(graph, old, new):
    for node in graph.node:
        for i, name in enumerate(node.input):
            if name == old:
                node.input[i] = new
        for i, name in enumerate(node.output):
            if name == old:
                node.output[i] = new
    for vi in list(graph.output) + list(graph.value_info):
        if vi.name == old:
            vi.name = new


def adapt(model):
    graph = model.graph
    names = [o.name for o in graph.output]
    expected = list(SCORE_OUTS + BBOX_OUTS + KPS_OUTS)
    if names != expected:
        sys.exit(f"adapt_scrfd: unexpected outputs {names}, expected {expected}")
    if [i.name for i in graph.input] != ["images"]:
        sys.exit("adapt_scrfd: expected a single input named 'images'")

    # Box and keypoint outputs: plain renames.
    for olds, kind in ((BBOX_OUTS, "bbox"), (KPS_OUTS, "kps")):
        for old, stride in zip(olds, STRIDES):
            rename_tensor(graph, old, f"{kind}_{stride}")

    # Score outputs: probability -> logit.
    lo = numpy_helper.from_array(np.array(EPS, dtype=np.float32), f"{PREFIX}/min")
    hi = numpy_helper.from_array(np.array(1.0 - EPS, dtype=np.float32), f"{PREFIX}/max")
    one = numpy_helper.from_array(np.array(1.0, dtype=np.float32), f"{PREFIX}/one")
    graph.initializer.extend([lo, hi, one])

    for old, stride in zip(SCORE_OUTS, STRIDES):
        prob = f"{PREFIX}/prob_{stride}"
        rename_tensor(graph, old, prob)  # renames the graph output entry too
        p = f"{PREFIX}/clipped_{stride}"
        q = f"{PREFIX}/complement_{stride}"
        r = f"{PREFIX}/odds_{stride}"
        out = f"score_{stride}"
        graph.node.extend([
            helper.make_node("Clip", [prob, lo.name, hi.name], [p], name=f"{PREFIX}/Clip_{stride}"),
            helper.make_node("Sub", [one.name, p], [q], name=f"{PREFIX}/Sub_{stride}"),
            helper.make_node("Div", [p, q], [r], name=f"{PREFIX}/Div_{stride}"),
            helper.make_node("Log", [r], [out], name=f"{PREFIX}/Log_{stride}"),
        ])
        for vi in graph.output:
            if vi.name == prob:
                vi.name = out

    # Keep the documented output order: scores, boxes, keypoints for strides 8, 16, 32.
    order = [f"score_{s}" for s in STRIDES] + [f"bbox_{s}" for s in STRIDES] + [f"kps_{s}" for s in STRIDES]
    outputs = {o.name: o for o in graph.output}
    new_outputs = [outputs[n] for n in order]
    del graph.output[:]
    graph.output.extend(new_outputs)
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("source", help="scrfd_500m_kps.onnx")
    ap.add_argument("target", help="det_500m.onnx to write")
    args = ap.parse_args()
    model = adapt(onnx.load(args.source))
    onnx.checker.check_model(model)
    onnx.save(model, args.target)


if __name__ == "__main__":
    main()
