"""A small ONNX graph builder at opset 17 for the default pitch models (make_pitch_models.py).

Large constant tables become initializers; every node gets a unique, readable output name.
Needs Debian's python3-onnx (1.12) and numpy; run with /usr/bin/python3.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
FLOAT = TensorProto.FLOAT
INT64 = TensorProto.INT64


class Graph:
    def __init__(self, name):
        self.graph_name = name
        self.nodes = []
        self.inputs = []
        self.outputs = []
        self.initializers = []
        self.counter = 0

    def _name(self, base):
        self.counter += 1
        return f"{base}_{self.counter}"

    def const(self, value, base="const", dtype=None):
        array = np.asarray(value, dtype=dtype)
        if array.dtype == np.float64:
            array = array.astype(np.float32)
        name = self._name(base)
        self.initializers.append(numpy_helper.from_array(array, name))
        return name

    def i64(self, value, base="i64"):
        return self.const(np.asarray(value, dtype=np.int64), base)

    def f32(self, value, base="f32"):
        return self.const(np.asarray(value, dtype=np.float32), base)

    def op(self, op_type, inputs, base=None, **attrs):
        out = self._name(base or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def input(self, name, shape, elem=FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, value, name, shape, elem=FLOAT):
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))

    # Shorthands for the ops the models use most.
    def slice(self, x, start, end, axis):
        return self.op("Slice", [x, self.i64([start]), self.i64([end]), self.i64([axis])])

    def unsqueeze(self, x, axes):
        return self.op("Unsqueeze", [x, self.i64(axes)])

    def squeeze(self, x, axes):
        return self.op("Squeeze", [x, self.i64(axes)])

    def model(self, producer="vocalith-default-models", doc=""):
        graph = helper.make_graph(self.nodes, self.graph_name, self.inputs, self.outputs,
                                  initializer=self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name=producer, doc_string=doc)
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model

    def save(self, path, producer="vocalith-default-models", doc=""):
        onnx.save(self.model(producer, doc), path)
