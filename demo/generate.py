#!/usr/bin/python3
"""Writes the demo's own parts into demo/parts: brackets, boxes, clips and a
nameplate, as binary STL and OBJ files in one folder per job.

Run it again after changing a shape: python3 demo/generate.py
Only the standard library is used, so the output is the same on every machine."""

import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def ear_clip(poly):
    """Triangles (index triples) of a simple counter-clockwise polygon."""
    idx = list(range(len(poly)))
    tris = []

    def cross(o, a, b):
        return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])

    def inside(p, a, b, c):
        return cross(a, b, p) >= 0 and cross(b, c, p) >= 0 and cross(c, a, p) >= 0

    guard = 0
    while len(idx) > 3 and guard < 10000:
        guard += 1
        for k in range(len(idx)):
            i0, i1, i2 = idx[k - 1], idx[k], idx[(k + 1) % len(idx)]
            a, b, c = poly[i0], poly[i1], poly[i2]
            if cross(a, b, c) <= 0:
                continue
            if any(inside(poly[j], a, b, c) for j in idx if j not in (i0, i1, i2)):
                continue
            tris.append((i0, i1, i2))
            idx.pop(k)
            break
        else:
            raise ValueError("polygon is not simple")
    tris.append(tuple(idx))
    return tris


def area(poly):
    return sum(poly[i - 1][0] * poly[i][1] - poly[i][0] * poly[i - 1][1] for i in range(len(poly))) / 2


def extrude(poly, z0, z1):
    """A closed prism of a simple polygon in the XY plane, faces outward."""
    if area(poly) < 0:
        poly = list(reversed(poly))
    out = []
    for a, b, c in ear_clip(poly):
        pa, pb, pc = poly[a], poly[b], poly[c]
        out.append(((pa[0], pa[1], z1), (pb[0], pb[1], z1), (pc[0], pc[1], z1)))
        out.append(((pa[0], pa[1], z0), (pc[0], pc[1], z0), (pb[0], pb[1], z0)))
    n = len(poly)
    for i in range(n):
        p, q = poly[i], poly[(i + 1) % n]
        out.append(((p[0], p[1], z0), (q[0], q[1], z0), (q[0], q[1], z1)))
        out.append(((p[0], p[1], z0), (q[0], q[1], z1), (p[0], p[1], z1)))
    return out


def box(x0, y0, z0, x1, y1, z1):
    return extrude([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], z0, z1)


def turn_xz(tris):
    """Stands a shape drawn in XY up on its side: Y becomes Z."""
    return [tuple((x, -z, y) for x, y, z in t) for t in tris]


def normal(t):
    (ax, ay, az), (bx, by, bz), (cx, cy, cz) = t
    ux, uy, uz = bx - ax, by - ay, bz - az
    vx, vy, vz = cx - ax, cy - ay, cz - az
    nx, ny, nz = uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx
    ln = math.sqrt(nx * nx + ny * ny + nz * nz) or 1
    return nx / ln, ny / ln, nz / ln


def write_stl(path, tris):
    with open(path, "wb") as f:
        f.write(b"tarvo demo part".ljust(80, b"\0"))
        f.write(struct.pack("<I", len(tris)))
        for t in tris:
            f.write(struct.pack("<3f", *normal(t)))
            for v in t:
                f.write(struct.pack("<3f", *v))
            f.write(b"\0\0")


def write_obj(path, tris):
    with open(path, "w") as f:
        f.write("# tarvo demo part\n")
        for t in tris:
            for v in t:
                f.write("v %.4f %.4f %.4f\n" % v)
        for i in range(len(tris)):
            f.write("f %d %d %d\n" % (3 * i + 1, 3 * i + 2, 3 * i + 3))


def l_bracket(arm, width, thick):
    profile = [(0, 0), (arm, 0), (arm, thick), (thick, thick), (thick, arm), (0, arm)]
    rib = [(thick, thick), (thick + arm * 0.35, thick), (thick, thick + arm * 0.35)]
    return extrude(profile, 0, width) + extrude(rib, width / 2 - 1.5, width / 2 + 1.5)


def open_box(w, d, h, wall):
    return (box(0, 0, 0, w, d, wall) + box(0, 0, 0, wall, d, h) + box(w - wall, 0, 0, w, d, h) +
            box(0, 0, 0, w, wall, h) + box(0, d - wall, 0, w, d, h))


def clip(inner, wall, length, gap):
    """A C-shaped spring clip for a tube of the inner diameter, lying on its side."""
    r0, r1 = inner / 2, inner / 2 + wall
    half = math.asin(min(0.95, gap / 2 / r0))
    start, end = -math.pi / 2 + half, 3 * math.pi / 2 - half
    steps = 40
    outer = [(r1 * math.cos(start + (end - start) * i / steps), r1 * math.sin(start + (end - start) * i / steps))
             for i in range(steps + 1)]
    inner_arc = [(r0 * math.cos(end - (end - start) * i / steps), r0 * math.sin(end - (end - start) * i / steps))
                 for i in range(steps + 1)]
    return extrude(outer + inner_arc, 0, length)


# Letters of the nameplate as strokes on a 4 x 6 grid (x, y, width, height).
STROKES = {
    "T": [(0, 5, 4, 1), (1.5, 0, 1, 6)],
    "A": [(0, 0, 1, 6), (3, 0, 1, 6), (0, 5, 4, 1), (0, 2.5, 4, 1)],
    "R": [(0, 0, 1, 6), (0, 5, 4, 1), (3, 3, 1, 3), (0, 2.5, 4, 1), (2.5, 0, 1, 2.5)],
    "V": [(0, 1, 1, 5), (3, 1, 1, 5), (0, 0, 4, 1)],
    "O": [(0, 0, 1, 6), (3, 0, 1, 6), (0, 5, 4, 1), (0, 0, 4, 1)],
}


def nameplate(text, letter):
    unit = letter / 6
    width = len(text) * 5 * unit + 6
    plate = box(0, 0, 0, width, letter + 8, 2)
    for i, ch in enumerate(text):
        for x, y, w, h in STROKES[ch]:
            x0, y0 = 3 + (i * 5 + x) * unit, 4 + y * unit
            plate += box(x0, y0, 2, x0 + w * unit, y0 + h * unit, 3)
    return plate


def main():
    out = os.path.join(HERE, "parts")
    jobs = {
        "brackets": [("corner bracket 40.stl", l_bracket(40, 16, 4)), ("shelf bracket 80.stl", l_bracket(80, 20, 5)),
                     ("small bracket 25.obj", l_bracket(25, 10, 3))],
        "boxes": [("parts tray.stl", open_box(90, 60, 25, 2)), ("screw box.stl", open_box(45, 45, 30, 1.6)),
                  ("card box.obj", open_box(95, 65, 20, 2))],
        "clips": [("tube clip 16.stl", clip(16, 2.4, 10, 11)), ("cable clip 8.obj", clip(8, 1.6, 6, 5.5))],
        "nameplate": [("nameplate.stl", nameplate("TARVO", 14))],
    }
    for job, parts in jobs.items():
        os.makedirs(os.path.join(out, job), exist_ok=True)
        for name, tris in parts:
            path = os.path.join(out, job, name)
            (write_obj if name.endswith(".obj") else write_stl)(path, tris)
            print(path, len(tris), "triangles")


if __name__ == "__main__":
    sys.exit(main())
