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
    for i in range(len(poly)):
        out += side(poly[i], poly[(i + 1) % len(poly)], z0, z1)
    return out


def side(p, q, z0, z1):
    """The wall under the edge p to q of a counter-clockwise outline, facing out."""
    return [((p[0], p[1], z0), (q[0], q[1], z0), (q[0], q[1], z1)),
            ((p[0], p[1], z0), (q[0], q[1], z1), (p[0], p[1], z1))]


def snap(v):
    # Coordinates on a 0.001 mm grid: two ways of computing one corner meet exactly.
    return round(v, 3)


def solid(boxes):
    """One closed surface of a union of axis-aligned boxes (x0, y0, z0, x1, y1, z1).

    Boxes that merely overlap share no edges, so their triangles side by side are no
    closed mesh. Here space is cut on every box's planes; a face is written wherever a
    filled cell meets an empty one, so each edge has exactly two faces, wound out."""
    boxes = [tuple(snap(v) for v in b) for b in boxes]
    grid = [sorted({b[a] for b in boxes} | {b[a + 3] for b in boxes}) for a in range(3)]
    n = [len(g) - 1 for g in grid]

    def filled(i, j, k):
        if not (0 <= i < n[0] and 0 <= j < n[1] and 0 <= k < n[2]):
            return False
        c = [(grid[0][i] + grid[0][i + 1]) / 2, (grid[1][j] + grid[1][j + 1]) / 2, (grid[2][k] + grid[2][k + 1]) / 2]
        return any(all(b[a] < c[a] < b[a + 3] for a in range(3)) for b in boxes)

    out = []
    for i in range(n[0]):
        for j in range(n[1]):
            for k in range(n[2]):
                if not filled(i, j, k):
                    continue
                cell = (i, j, k)
                for axis in range(3):
                    u, v = (axis + 1) % 3, (axis + 2) % 3
                    for step in (-1, 1):
                        near = list(cell)
                        near[axis] += step
                        if filled(*near):
                            continue
                        at = grid[axis][cell[axis] + (1 if step > 0 else 0)]
                        lo_u, hi_u = grid[u][cell[u]], grid[u][cell[u] + 1]
                        lo_v, hi_v = grid[v][cell[v]], grid[v][cell[v] + 1]

                        def corner(cu, cv):
                            p = [0.0, 0.0, 0.0]
                            p[axis], p[u], p[v] = at, cu, cv
                            return tuple(p)

                        # u then v turns about +axis: that order faces the + side.
                        quad = [corner(lo_u, lo_v), corner(hi_u, lo_v), corner(hi_u, hi_v), corner(lo_u, hi_v)]
                        if step < 0:
                            quad.reverse()
                        out.append((quad[0], quad[1], quad[2]))
                        out.append((quad[0], quad[2], quad[3]))
    return out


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


def cap(poly, z, up):
    out = []
    for a, b, c in ear_clip(poly):
        pa, pb, pc = poly[a], poly[b], poly[c]
        if up:
            out.append(((pa[0], pa[1], z), (pb[0], pb[1], z), (pc[0], pc[1], z)))
        else:
            out.append(((pa[0], pa[1], z), (pc[0], pc[1], z), (pb[0], pb[1], z)))
    return out


def l_bracket(arm, width, thick):
    """An L profile with a gusset in its corner across the middle of its width.

    Three slabs: the L below and above the gusset, the L with the gusset between. The
    L's outline carries the gusset's two corners as well, so the slabs' walls meet
    edge to edge and the gusset's faces close the step between them."""
    rib = arm * 0.35
    a, corner, b = (thick + rib, thick), (thick, thick), (thick, thick + rib)
    outline = [(0, 0), (arm, 0), (arm, thick), a, corner, b, (thick, arm), (0, arm)]
    ribbed = [(0, 0), (arm, 0), (arm, thick), a, b, (thick, arm), (0, arm)]
    z = [0, width / 2 - 1.5, width / 2 + 1.5, width]
    out = cap(outline, z[0], False) + cap(outline, z[3], True)
    out += cap([corner, a, b], z[1], False) + cap([corner, a, b], z[2], True)
    for poly, z0, z1 in ((outline, z[0], z[1]), (ribbed, z[1], z[2]), (outline, z[2], z[3])):
        for i in range(len(poly)):
            out += side(poly[i], poly[(i + 1) % len(poly)], z0, z1)
    return out


def open_box(w, d, h, wall):
    return solid([(0, 0, 0, w, d, wall), (0, 0, 0, wall, d, h), (w - wall, 0, 0, w, d, h),
                  (0, 0, 0, w, wall, h), (0, d - wall, 0, w, d, h)])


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
    boxes = [(0, 0, 0, width, letter + 8, 2)]
    for i, ch in enumerate(text):
        for x, y, w, h in STROKES[ch]:
            x0, y0 = 3 + (i * 5 + x) * unit, 4 + y * unit
            boxes.append((x0, y0, 2, x0 + w * unit, y0 + h * unit, 3))
    return solid(boxes)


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
