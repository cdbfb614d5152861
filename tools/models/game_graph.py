"""Graph building blocks for the signal-processing note models (encoder, segmenter, bd2dur,
estimator): a small ONNX graph writer and the frame-level signal steps they share.

Everything stays within operators that ONNX Runtime's CPU provider runs at opset 17, and no shape
depends on data: every tensor is sized by the chunk length L or the frame count T.
"""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F, B, I64 = TensorProto.FLOAT, TensorProto.BOOL, TensorProto.INT64


class Graph:
    def __init__(self, producer):
        self.producer = producer
        self.nodes = []
        self.inputs = []
        self.outputs = []
        self.initializers = []
        self.counter = 0

    def name(self, base):
        self.counter += 1
        return f"{base}_{self.counter}"

    def const(self, array, dtype=None):
        array = np.asarray(array, dtype=dtype)
        out = self.name("c")
        self.initializers.append(numpy_helper.from_array(array, out))
        return out

    def op(self, op_type, inputs, outputs=1, **attrs):
        names = [self.name(op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def input(self, name, shape, elem=F):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, value, name, shape, elem=F):
        self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))

    def save(self, path, graph_name):
        graph = helper.make_graph(self.nodes, graph_name, self.inputs, self.outputs,
                                  initializer=self.initializers)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name=self.producer)
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)

    # --- constants ---
    def i64(self, *values):
        return self.const(np.array(values, np.int64))

    def scalar_i64(self, value):
        return self.const(np.array(value, np.int64))

    def f32(self, value):
        return self.const(np.array(value, np.float32))

    # --- shape helpers ---
    def dim(self, x, axis):
        """Size of one axis as a 1-D int64 tensor [1]."""
        return self.op("Gather", [self.op("Shape", [x]), self.i64(axis)], axis=0)

    def unsqueeze(self, x, *axes):
        return self.op("Unsqueeze", [x, self.i64(*axes)])

    def squeeze(self, x, *axes):
        return self.op("Squeeze", [x, self.i64(*axes)])

    def slice(self, x, start, end, axis):
        """start and end: 1-D int64 tensors [1] (names) or ints."""
        start = self.i64(start) if isinstance(start, int) else start
        end = self.i64(end) if isinstance(end, int) else end
        return self.op("Slice", [x, start, end, self.i64(axis)])

    def add(self, a, b):
        return self.op("Add", [a, b])

    def sub(self, a, b):
        return self.op("Sub", [a, b])

    def mul(self, a, b):
        return self.op("Mul", [a, b])

    def div(self, a, b):
        return self.op("Div", [a, b])

    def to_float(self, x):
        return self.op("Cast", [x], to=F)

    def channel(self, x_1tc, index):
        """Channel `index` of a [1, T, C] tensor as [1, T]."""
        return self.op("Gather", [x_1tc, self.scalar_i64(index)], axis=2)

    def filled(self, shape, value):
        """A tensor of the given (runtime) shape holding one value, float or bool."""
        return self.op("ConstantOfShape", [shape], value=numpy_helper.from_array(np.array([value])))

    def safe_div(self, num, den, eps=1e-9, fallback=0.0):
        """num / den where den > eps, else fallback."""
        ok = self.op("Greater", [den, self.f32(eps)])
        return self.op("Where", [ok, self.div(num, self.op("Max", [den, self.f32(eps)])), self.f32(fallback)])


# --- frame-level signal steps -------------------------------------------------------------------

def frame_conv(g, x_1t, taps, pad_before):
    """Correlates a [1, T] sequence with `taps`: out[t] = sum_j taps[j] * x[t + j - pad_before],
    zeros outside. Returns [1, T]."""
    taps = np.asarray(taps, np.float32)
    pad_after = len(taps) - 1 - pad_before
    x = g.unsqueeze(x_1t, 0)                                              # [1, 1, T]
    y = g.op("Conv", [x, g.const(taps.reshape(1, 1, -1))], pads=[pad_before, pad_after])
    return g.squeeze(y, 0)                                                # [1, T]


def neighbour_stack(g, x_1t, before, after):
    """The values around each frame as [1, before + after, T]: channel j holds x[t + j - before]
    (zeros outside the sequence), so channels 0 .. before-1 look back and the rest look ahead,
    channel `before` being the frame itself."""
    width = before + after
    kernel = np.zeros((width, 1, width), np.float32)
    for j in range(width):
        kernel[j, 0, j] = 1.0
    return g.op("Conv", [g.unsqueeze(x_1t, 0), g.const(kernel)], pads=[before, after - 1])


def sum_channels(g, x_1ct, first, end):
    """Sum over channels first .. end-1 of [1, C, T], as [1, T]."""
    part = g.slice(x_1ct, first, end, 1)
    return g.op("ReduceSum", [part, g.i64(1)], keepdims=0)


def previous_frame(g, x, fill=0.0, rank=2):
    """x one frame later along its last axis: out[t] = x[t - 1], out[0] = fill."""
    return _shift(g, x, 1, fill, rank)


def next_frame(g, x, fill=0.0, rank=2):
    """out[t] = x[t + 1], the last frame = fill."""
    return _shift(g, x, -1, fill, rank)


def _shift(g, x, offset, fill, rank):
    before = [0] * (rank - 1) + [max(offset, 0)]
    after = [0] * (rank - 1) + [max(-offset, 0)]
    padded = g.op("Pad", [x, g.i64(*(before + after)), g.f32(fill)])
    return g.slice(padded, 0, -1, rank - 1) if offset > 0 else g.slice(padded, 1, 2 ** 62, rank - 1)


def slot_ids(g, boundaries_1t, mask_1t):
    """Note slot of every frame from the boundary flags: the chunk's first frame always opens a
    slot. Returns (ids [1, T] int64, slot count [1] int64, frame count T [1] int64)."""
    frames = g.dim(boundaries_1t, 1)
    index = g.op("Range", [g.scalar_i64(0), g.squeeze(frames, 0), g.scalar_i64(1)])
    first = g.unsqueeze(g.op("Equal", [index, g.scalar_i64(0)]), 0)       # [1, T]
    starts = g.op("Or", [g.op("And", [boundaries_1t, mask_1t]), first])
    starts_i = g.op("Cast", [starts], to=I64)
    ids = g.sub(g.op("CumSum", [starts_i, g.scalar_i64(1)]), g.scalar_i64(1))
    count = g.op("ReduceSum", [starts_i, g.i64(1)], keepdims=0)            # [1]
    return ids, count, frames


def per_slot_sum(g, ids_1t, values_1t, frames):
    """Sums values over the frames of each slot: [1, T] -> [1, T] (one entry per possible slot),
    by an additive scatter, so no [T, T] one-hot is ever built."""
    zeros = g.filled(g.op("Concat", [g.i64(1), frames], axis=0), np.float32(0.0))
    return g.op("ScatterElements", [zeros, ids_1t, values_1t], axis=1, reduction="add")


def slot_mask(g, count, frames):
    """[1, T] bool: true for the slots that exist (index < count)."""
    index = g.op("Range", [g.scalar_i64(0), g.squeeze(frames, 0), g.scalar_i64(1)])
    return g.unsqueeze(g.op("Less", [index, count]), 0)
