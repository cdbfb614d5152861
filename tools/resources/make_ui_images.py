#!/usr/bin/env python3
"""Draws the program's button images and artwork as RGBA PNGs.

Usage: make_ui_images.py <output folder>

Button images are strips of frames stacked vertically at double resolution: three frames for an
image button (normal, highlighted, pressed or disabled) and four for a toggle (off, off
highlighted, on, on highlighted). Shapes are signed distance fields, so every edge is
anti-aliased with a one-pixel ramp. Only numpy and zlib are needed.
"""

import os
import struct
import sys
import zlib

import numpy as np

# Frame colours of the icons: grey at rest, light when hovered, dark when pressed, accent when on.
REST = (0x9B, 0x9B, 0x9B)
HOVER = (0xE6, 0xE6, 0xE6)
DOWN = (0x5A, 0x5A, 0x5A)
ACCENT = (0x7C, 0x6A, 0xFF)
ACCENT_HOVER = (0xBA, 0xAE, 0xFF)
RECORD_ON = (0xFF, 0x4D, 0x5A)
RECORD_ON_HOVER = (0xFF, 0x80, 0x88)

BUTTON_STATES = (REST, HOVER, DOWN)
TOGGLE_STATES = (REST, HOVER, ACCENT, ACCENT_HOVER)


# --- PNG writing -------------------------------------------------------------------------------

def write_png(path, rgba):
    """Writes an (h, w, 4) uint8 array as an 8-bit RGBA PNG."""
    height, width, _ = rgba.shape
    rows = np.zeros((height, 1 + width * 4), dtype=np.uint8)  # filter byte 0 (none) on every row
    rows[:, 1:] = rgba.reshape(height, width * 4)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(rows.tobytes(), 9)))
        f.write(chunk(b"IEND", b""))


# --- Canvas and shapes -------------------------------------------------------------------------

class Canvas:
    """A premultiplied-free RGBA float canvas with "source over" compositing of coverage masks."""

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.rgb = np.zeros((height, width, 3))
        self.alpha = np.zeros((height, width))
        ys, xs = np.mgrid[0:height, 0:width]
        self.x = xs + 0.5
        self.y = ys + 0.5

    def fill(self, distance, colour, opacity=1.0):
        coverage = np.clip(0.5 - distance, 0.0, 1.0) * opacity
        src = np.array(colour, dtype=float) / 255.0
        out_alpha = coverage + self.alpha * (1.0 - coverage)
        safe = np.where(out_alpha > 0, out_alpha, 1.0)
        for c in range(3):
            self.rgb[..., c] = (src[c] * coverage + self.rgb[..., c] * self.alpha * (1.0 - coverage)) / safe
        self.alpha = out_alpha

    def to_bytes(self):
        rgba = np.zeros((self.height, self.width, 4), dtype=np.uint8)
        rgba[..., :3] = np.round(np.clip(self.rgb, 0, 1) * 255)
        rgba[..., 3] = np.round(np.clip(self.alpha, 0, 1) * 255)
        rgba[..., :3][rgba[..., 3] == 0] = 0
        return rgba


def circle(cv, cx, cy, r):
    return np.hypot(cv.x - cx, cv.y - cy) - r


def ring(cv, cx, cy, r, thickness):
    return np.abs(np.hypot(cv.x - cx, cv.y - cy) - r) - thickness / 2.0


def rounded_box(cv, x0, y0, x1, y1, radius=0.0):
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hx, hy = (x1 - x0) / 2.0 - radius, (y1 - y0) / 2.0 - radius
    qx = np.abs(cv.x - cx) - hx
    qy = np.abs(cv.y - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    inside = np.minimum(np.maximum(qx, qy), 0)
    return outside + inside - radius


def box_outline(cv, x0, y0, x1, y1, radius, thickness):
    return np.abs(rounded_box(cv, x0, y0, x1, y1, radius)) - thickness / 2.0


def segment(cv, ax, ay, bx, by, thickness):
    px, py = cv.x - ax, cv.y - ay
    dx, dy = bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / max(dx * dx + dy * dy, 1e-9), 0.0, 1.0)
    return np.hypot(px - t * dx, py - t * dy) - thickness / 2.0


def polygon(cv, points):
    """Convex polygon, points clockwise on screen (y down): the largest edge distance."""
    d = None
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = np.hypot(ex, ey)
        # Outward normal of a clockwise (screen) polygon.
        nx, ny = ey / length, -ex / length
        edge = (cv.x - ax) * nx + (cv.y - ay) * ny
        d = edge if d is None else np.maximum(d, edge)
    return d


def arc(cv, cx, cy, r, thickness, start_deg, end_deg):
    """Ring limited to angles start..end (degrees, 0 = right, clockwise on screen), round caps."""
    angle = np.degrees(np.arctan2(cv.y - cy, cv.x - cx)) % 360.0
    span = (end_deg - start_deg) % 360.0
    inside = ((angle - start_deg) % 360.0) <= span
    d = np.where(inside, ring(cv, cx, cy, r, thickness), np.inf)
    for a in (start_deg, end_deg):
        ex = cx + r * np.cos(np.radians(a))
        ey = cy + r * np.sin(np.radians(a))
        d = np.minimum(d, np.hypot(cv.x - ex, cv.y - ey) - thickness / 2.0)
    return d


def union(*distances):
    return np.minimum.reduce(distances)


def subtract(a, b):
    return np.maximum(a, -b)


# --- Frame strips ------------------------------------------------------------------------------

def strip(width, frame_height, colours, draw):
    """Stacks one frame per colour; draw(canvas, oy, colour, index) paints frame index at offset oy."""
    cv = Canvas(width, frame_height * len(colours))
    for index, colour in enumerate(colours):
        draw(cv, index * frame_height, colour, index)
    return cv.to_bytes()


def offset(cv, oy):
    """A view of the canvas whose y starts at oy, for drawing one frame in frame coordinates."""
    class Shifted:
        pass
    s = Shifted()
    s.x = cv.x
    s.y = cv.y - oy
    return s


def draw_autozoom(cv, oy, colour, _):
    f = offset(cv, oy)
    # Four corner brackets around a small square: fit the view to the contents.
    t = 2.6
    d = union(
        segment(f, 5, 5, 11, 5, t), segment(f, 5, 5, 5, 11, t),
        segment(f, 27, 5, 21, 5, t), segment(f, 27, 5, 27, 11, t),
        segment(f, 5, 27, 11, 27, t), segment(f, 5, 27, 5, 21, t),
        segment(f, 27, 27, 21, 27, t), segment(f, 27, 27, 27, 21, t),
        rounded_box(f, 12, 12, 20, 20, 1.5))
    cv.fill(d, colour)


def draw_skip(direction):
    def draw(cv, oy, colour, _):
        f = offset(cv, oy)
        cx, cy = 23.5, 13.0
        if direction < 0:
            bar = rounded_box(f, cx - 9, cy - 8, cx - 6, cy + 8, 1.0)
            tri = polygon(f, [(cx + 9, cy - 8), (cx + 9, cy + 8), (cx - 5, cy)])
        else:
            bar = rounded_box(f, cx + 6, cy - 8, cx + 9, cy + 8, 1.0)
            tri = polygon(f, [(cx - 9, cy - 8), (cx + 5, cy), (cx - 9, cy + 8)])
        cv.fill(union(bar, tri), colour)
    return draw


def draw_cycle(cv, oy, colour, _):
    f = offset(cv, oy)
    # Two arcs with arrowheads chasing each other.
    cx, cy, r, t = 20.0, 16.0, 9.0, 2.6
    d = union(arc(f, cx, cy, r, t, 200, 320), arc(f, cx, cy, r, t, 20, 140))
    d = union(d,
              polygon(f, [(cx + 6.5, cy - 11.5), (cx + 11.5, cy - 4.0), (cx + 3.0, cy - 3.5)]),
              polygon(f, [(cx - 6.5, cy + 11.5), (cx - 11.5, cy + 4.0), (cx - 3.0, cy + 3.5)]))
    cv.fill(d, colour)


def draw_play(cv, oy, colour, index):
    f = offset(cv, oy)
    cx, cy = 13.5, 15.0
    if index < 2:
        d = polygon(f, [(cx - 6, cy - 9), (cx + 8, cy), (cx - 6, cy + 9)])
    else:
        d = union(rounded_box(f, cx - 7, cy - 8, cx - 2, cy + 8, 1.0),
                  rounded_box(f, cx + 2, cy - 8, cx + 7, cy + 8, 1.0))
    cv.fill(d, colour)


def draw_preview(cv, oy, colour, _):
    f = offset(cv, oy)
    # A round play badge: filled disc with a dark triangle cut out.
    cx, cy = 21.0, 21.0
    disc = circle(f, cx, cy, 17.0)
    tri = polygon(f, [(cx - 5, cy - 8), (cx + 9, cy), (cx - 5, cy + 8)])
    cv.fill(subtract(disc, tri), colour)


def draw_record(cv, oy, colour, index):
    f = offset(cv, oy)
    cx, cy = 15.0, 15.0
    if index < 2:
        cv.fill(ring(f, cx, cy, 9.0, 2.4), colour)
        cv.fill(circle(f, cx, cy, 5.5), colour)
    else:
        cv.fill(circle(f, cx, cy, 10.0), colour)


def draw_turn(direction):
    def draw(cv, oy, colour, _):
        f = offset(cv, oy)
        cx, cy, r, t = 17.0, 18.0, 8.5, 2.8
        if direction < 0:
            body = arc(f, cx, cy, r, t, 200, 90)
            head = polygon(f, [(cx - r - 5.5, cy - 4.0), (cx - r + 5.5, cy - 4.0), (cx - r, cy + 3.5)])
        else:
            body = arc(f, cx, cy, r, t, 90, 340)
            head = polygon(f, [(cx + r - 5.5, cy - 4.0), (cx + r + 5.5, cy - 4.0), (cx + r, cy + 3.5)])
        cv.fill(union(body, head), colour)
    return draw


def draw_side(cv, oy, colour, _):
    f = offset(cv, oy)
    frame = box_outline(f, 6, 8, 28, 26, 3.0, 2.2)
    column = rounded_box(f, 19, 9, 27, 25, 1.0)
    cv.fill(union(frame, column), colour)


def draw_stop(cv, oy, colour, _):
    f = offset(cv, oy)
    cv.fill(rounded_box(f, 8, 8, 22, 22, 2.0), colour)


def draw_thumbnail(cv, oy, colour, _):
    f = offset(cv, oy)
    # A small overview: a frame with a pitch line inside.
    frame = box_outline(f, 5, 7, 28, 25, 3.0, 2.0)
    line = union(segment(f, 9, 19, 14, 14, 1.8), segment(f, 14, 14, 19, 18, 1.8), segment(f, 19, 18, 24, 12, 1.8))
    cv.fill(union(frame, line), colour)


# --- Artwork -----------------------------------------------------------------------------------

# Stroke letters on a 10 x 16 cell (x right, y down), drawn as round-capped segments.
LETTERS = {
    "V": [((0, 0), (5, 16)), ((5, 16), (10, 0))],
    "A": [((0, 16), (5, 0)), ((5, 0), (10, 16)), ((2.2, 10), (7.8, 10))],
    "L": [((0, 0), (0, 16)), ((0, 16), (9, 16))],
    "I": [((0, 0), (0, 16))],
    "T": [((0, 0), (10, 0)), ((5, 0), (5, 16))],
    "H": [((0, 0), (0, 16)), ((10, 0), (10, 16)), ((0, 8), (10, 8))],
}
LETTER_WIDTH = {"I": 0, "O": 11, "C": 10}


def draw_letter(cv, letter, x, y, scale, thickness):
    if letter == "O":
        cv_d = ring_ellipse(cv, x + 5.5 * scale, y + 8 * scale, 5.5 * scale, 8 * scale, thickness)
    elif letter == "C":
        cv_d = ring_ellipse(cv, x + 5.5 * scale, y + 8 * scale, 5.5 * scale, 8 * scale, thickness)
        cut = polygon(cv, [(x + 6 * scale, y + 8 * scale), (x + 14 * scale, y - 2 * scale),
                           (x + 14 * scale, y + 18 * scale)])
        cv_d = subtract(cv_d, cut)
    else:
        parts = [segment(cv, x + a[0] * scale, y + a[1] * scale, x + b[0] * scale, y + b[1] * scale, thickness)
                 for a, b in LETTERS[letter]]
        cv_d = union(*parts)
    return cv_d


def ring_ellipse(cv, cx, cy, rx, ry, thickness):
    # Distance to an ellipse, approximated by scaling; good enough for strokes this thin.
    k = np.hypot((cv.x - cx) / rx, (cv.y - cy) / ry)
    return np.abs(k - 1.0) * min(rx, ry) - thickness / 2.0


def make_logo():
    cv = Canvas(220, 43)
    # A wave mark, then the name in stroke letters.
    xs = np.linspace(6, 40, 40)
    ys = 21.5 - 9.0 * np.sin((xs - 6) / 34.0 * 2 * np.pi) * np.exp(-((xs - 23) / 16.0) ** 2)
    wave = union(*[segment(cv, xs[i], ys[i], xs[i + 1], ys[i + 1], 3.0) for i in range(len(xs) - 1)])
    cv.fill(wave, ACCENT)
    x, y, scale, thickness = 52.0, 11.5, 1.25, 2.6
    text = []
    for letter in "VOCALITH":
        text.append(draw_letter(cv, letter, x, y, scale, thickness))
        x += (LETTER_WIDTH.get(letter, 10) + 7) * scale
    cv.fill(union(*text), HOVER)
    return cv.to_bytes()


def make_icon():
    size = 1501
    cv = Canvas(size, size)
    cv.fill(rounded_box(cv, 60, 60, size - 60, size - 60, 300), (0x1F, 0x1F, 0x26))
    # Note bars under a pitch curve.
    for x0, x1, yy in ((260, 620, 900), (660, 980, 700), (1020, 1240, 820)):
        cv.fill(rounded_box(cv, x0, yy - 45, x1, yy + 45, 40), (0x4A, 0x44, 0x80))
    xs = np.linspace(240, 1260, 48)
    ys = 800 - 160 * np.sin((xs - 240) / 1020.0 * 2.5 * np.pi)
    curve = segment(cv, xs[0], ys[0], xs[1], ys[1], 48)
    for i in range(1, len(xs) - 1):  # one segment at a time keeps memory to two full-size planes
        curve = np.minimum(curve, segment(cv, xs[i], ys[i], xs[i + 1], ys[i + 1], 48))
    cv.fill(curve, ACCENT_HOVER)
    return cv.to_bytes()


# Name, pixel width, frame height, frame colours (or None for a single image), drawing.
STRIPS = [
    ("autozoom.png", 32, 32, BUTTON_STATES, draw_autozoom),
    ("backward.png", 47, 26, BUTTON_STATES, draw_skip(-1)),
    ("cycle.png", 40, 32, TOGGLE_STATES, draw_cycle),
    ("forward.png", 47, 26, BUTTON_STATES, draw_skip(1)),
    ("play.png", 27, 30, (REST, HOVER, HOVER, (0xFF, 0xFF, 0xFF)), draw_play),
    ("preview.png", 42, 42, BUTTON_STATES, draw_preview),
    ("record.png", 30, 30, (REST, HOVER, RECORD_ON, RECORD_ON_HOVER), draw_record),
    ("redo.png", 34, 34, BUTTON_STATES, draw_turn(1)),
    ("side.png", 34, 34, TOGGLE_STATES, draw_side),
    ("stop.png", 30, 30, BUTTON_STATES, draw_stop),
    ("thumbnail.png", 33, 32, TOGGLE_STATES, draw_thumbnail),
    ("undo.png", 34, 34, BUTTON_STATES, draw_turn(-1)),
]


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_ui_images.py <output folder>\n")
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, width, frame_height, colours, draw in STRIPS:
        write_png(os.path.join(out, name), strip(width, frame_height, colours, draw))
    write_png(os.path.join(out, "logo.png"), make_logo())
    write_png(os.path.join(out, "icon.png"), make_icon())
    return 0


if __name__ == "__main__":
    sys.exit(main())
