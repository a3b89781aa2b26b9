"""ONNX plumbing shared by the scripts that build the SYNTHETIC region detectors.

A synthetic region detector has exactly the real detector's tensors (inputs
"images" float32 [1,3,640,640] and "orig_target_sizes" int64 [1,2]; outputs
"labels" int64 [1,300], "boxes" float32 [1,300,4], "scores" float32 [1,300])
and answers a fixed table of queries: "labels" is the label table as it is,
"boxes" the box table (page fractions) times the page size from
"orig_target_sizes", the way the real model scales its boxes. How "scores"
comes from the score table is up to each script. None of these is a trained
model.

Imported by make_test_models.py and make_page_detectors.py, which run from
this folder; no bytecode is left in the source tree.
"""

import os
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

QUERIES = 300
OPSET = 13
IR_VERSION = 8
PRODUCER = "corvel-test-models"


def save_atomic(model, path):
    """Writes the model through a temporary file in the same folder (mode 0644)."""
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", suffix=".onnx", dir=os.path.dirname(path))
    os.close(fd)
    try:
        onnx.save(model, tmp)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def empty_tables():
    """The query tables of a detector that finds nothing: class 0, score 0, empty boxes."""
    labels = np.zeros((1, QUERIES), dtype=np.int64)
    scores = np.zeros((1, QUERIES), dtype=np.float32)
    boxes = np.zeros((1, QUERIES, 4), dtype=np.float32)
    return labels, scores, boxes


def table_initializers(labels, scores, boxes):
    """The tables as initializers "label_table", "score_table" and "box_table"."""
    return [
        numpy_helper.from_array(labels, "label_table"),
        numpy_helper.from_array(scores, "score_table"),
        numpy_helper.from_array(boxes, "box_table"),
    ]


def scale_shape_initializer():
    """"scale_shape", the shape [1,1,4] that box_nodes reshapes the page size to."""
    return numpy_helper.from_array(np.array([1, 1, 4], dtype=np.int64), "scale_shape")


def box_nodes():
    """"labels" from the label table and "boxes" from the box table scaled by the page size."""
    return [
        helper.make_node("Identity", ["label_table"], ["labels"]),
        helper.make_node("Cast", ["orig_target_sizes"], ["sizes_f"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["sizes_f", "sizes_f"], ["scale_flat"], axis=1),
        helper.make_node("Reshape", ["scale_flat", "scale_shape"], ["scale"]),
        helper.make_node("Mul", ["box_table", "scale"], ["boxes"]),
    ]


def detector_model(nodes, name, initializers, doc_string):
    """A checked model with the region detector's inputs and outputs."""
    graph = helper.make_graph(
        nodes,
        name,
        [
            helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640]),
            helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2]),
        ],
        [
            helper.make_tensor_value_info("labels", TensorProto.INT64, [1, QUERIES]),
            helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [1, QUERIES, 4]),
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, QUERIES]),
        ],
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name=PRODUCER)
    model.ir_version = IR_VERSION
    model.doc_string = doc_string
    onnx.checker.check_model(model)
    return model
