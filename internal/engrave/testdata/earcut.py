#!/usr/bin/python3
"""Triangulates polygons with mapbox_earcut for comparison.

Input: polygons separated by blank lines; each line of a polygon is one ring
("x y x y ..."), the outer ring first. Output: one line per polygon, the number of
triangles and the sum of their absolute areas.
"""
import sys

import mapbox_earcut
import numpy

polys, cur = [], []
for line in sys.stdin:
    line = line.strip()
    if not line:
        if cur:
            polys.append(cur)
        cur = []
        continue
    v = [float(t) for t in line.split()]
    cur.append(list(zip(v[0::2], v[1::2])))
if cur:
    polys.append(cur)

for rings in polys:
    pts = [p for r in rings for p in r]
    ends, n = [], 0
    for r in rings:
        n += len(r)
        ends.append(n)
    verts = numpy.array(pts, dtype=numpy.float64).reshape(-1, 2)
    idx = mapbox_earcut.triangulate_float64(verts, numpy.array(ends, dtype=numpy.uint32))
    area = 0.0
    for i in range(0, len(idx), 3):
        a, b, c = verts[idx[i]], verts[idx[i + 1]], verts[idx[i + 2]]
        area += abs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2
    print(len(idx) // 3, repr(area))
