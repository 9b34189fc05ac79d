#!/usr/bin/env python3
"""A stand-in for Bambu Studio's command line, for tests and the demo.

It keeps the command lines the worker runs (a slice with --export-3mf, a conversion with
--export-stl) and writes the files Bambu Studio leaves behind: "result.json", the sliced
".gcode.3mf" and "stl/obj_*.stl". Its output comes from the parts: each mesh is cut at the
process's layer height, walls follow the real outlines, infill and supports are real lines,
time comes from path lengths and speeds, weight from extruded volume and density.

It shares no code with the worker's readers and writers on purpose, so that each side
checks the other. Misbehaviours are chosen by its own environment variables:
  SLICERSTUB_FAIL=text       log text as an error and exit 1 without a result
  SLICERSTUB_REFUSE=text     a result whose return code is not 0, with text as its reason
  SLICERSTUB_HANG=path       never finish; a child process hangs too, and both process
                             ids are written to path
  SLICERSTUB_TRUNCATE=1      cut the sliced file short
  SLICERSTUB_FILAMENTS=1,3   report these filament ids in place of those used
  SLICERSTUB_WARNING=text    report a warning for the plate
  SLICERSTUB_ENV=path        write the names of its environment variables to path
"""

import io
import json
import math
import os
import struct
import sys
import time
import xml.etree.ElementTree as ET
import zipfile
import zlib

MAX_ENTRIES = 10000
MAX_INFLATED = 1 << 30
CORE_NS = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02"
PROD_NS = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06"
FILAMENT_AREA = math.pi * (1.75 / 2) ** 2


def log(msg, level="info"):
    print(f"[{time.strftime('%Y-%m-%d %H:%M:%S')}] [{level}] {msg}", flush=True)


class Refused(Exception):
    pass


# ---- options --------------------------------------------------------------------------

SLICE_VALUED = {"--slice", "--arrange", "--orient", "--load-settings", "--load-filaments",
                "--export-3mf", "--outputdir", "--curr-bed-type"}


def parse(argv):
    opts, inputs, i = {}, [], 0
    while i < len(argv):
        a = argv[i]
        if a == "--export-stl":
            opts[a] = True
            i += 1
        elif a in SLICE_VALUED:
            if i + 1 >= len(argv):
                raise Refused(f"option {a} needs a value")
            opts[a] = argv[i + 1]
            i += 2
        elif a.startswith("-"):
            raise Refused(f"unknown option {a}")
        else:
            inputs.append(a)
            i += 1
    return opts, inputs


# ---- presets ---------------------------------------------------------------------------

def profiles_dir():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "resources", "profiles", "BBL")


def system_preset(kind, name):
    path = os.path.join(profiles_dir(), kind, name + ".json")
    if "/" in name or not os.path.isfile(path):
        raise Refused(f"inherits unknown preset {name}")
    return path


def load_preset(path, kind, depth=0):
    if depth > 16:
        raise Refused(f"preset {path} inherits too deeply")
    if os.path.getsize(path) > 16 << 20:
        raise Refused(f"preset {path} is too large")
    with open(path, encoding="utf-8") as f:
        own = json.load(f)
    if not isinstance(own, dict):
        raise Refused(f"preset {path} is not an object")
    merged = {}
    parent = own.get("inherits")
    if isinstance(parent, str) and parent:
        merged = load_preset(system_preset(kind, parent), kind, depth + 1)
    merged.update(own)
    return merged


def first(v, default=""):
    if isinstance(v, list):
        return v[0] if v and isinstance(v[0], str) else default
    return v if isinstance(v, str) else default


def num(preset, key, default):
    try:
        return float(first(preset.get(key), "").rstrip("%"))
    except ValueError:
        return default


# ---- meshes ----------------------------------------------------------------------------

def read_stl(data):
    if len(data) >= 84:
        n = struct.unpack_from("<I", data, 80)[0]
        if 84 + 50 * n == len(data):
            tris = []
            for k in range(n):
                v = struct.unpack_from("<12f", data, 84 + 50 * k)
                tris.append((v[3:6], v[6:9], v[9:12]))
            return tris
    text = data.decode("utf-8", "replace")
    if not text.lstrip().startswith("solid"):
        raise Refused("not an STL file")
    pts = []
    for line in text.splitlines():
        w = line.split()
        if len(w) == 4 and w[0] == "vertex":
            pts.append(tuple(float(x) for x in w[1:]))
    return [tuple(pts[i:i + 3]) for i in range(0, len(pts) - 2, 3)]


def open_zip(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    infos = z.infolist()
    if len(infos) > MAX_ENTRIES:
        raise Refused("the archive holds too many entries")
    if sum(i.file_size for i in infos) > MAX_INFLATED:
        raise Refused("the archive inflates too large")
    return z


def zip_entry(z, name):
    for info in z.infolist():
        if info.filename.lower() == name.lower():
            return z.read(info)
    return None


def tag(el):
    return el.tag.rsplit("}", 1)[-1]


def matrix(text):
    if not text:
        return None
    m = [float(x) for x in text.split()]
    return m if len(m) == 12 else None


def apply(m, p):
    if m is None:
        return p
    x, y, z = p
    return (m[0] * x + m[3] * y + m[6] * z + m[9], m[1] * x + m[4] * y + m[7] * z + m[10],
            m[2] * x + m[5] * y + m[8] * z + m[11])


class Model3MF:
    """The objects of one 3MF model file, with components that may point at other files."""

    def __init__(self, z, name):
        data = zip_entry(z, name)
        if data is None:
            raise Refused(f"the 3mf has no {name}")
        root = ET.fromstring(data)
        self.z, self.objects = z, {}
        self.build = []
        for el in root.iter():
            if tag(el) == "object":
                self.objects[el.get("id")] = el
            elif tag(el) == "item":
                self.build.append(el)

    def triangles(self, oid, m, depth=0, skip=frozenset()):
        if depth > 8:
            raise Refused("components nest too deeply")
        obj = self.objects.get(oid)
        if obj is None:
            raise Refused(f"no object {oid}")
        out = []
        for el in obj:
            if tag(el) == "mesh":
                verts, tris = [], []
                for part in el:
                    if tag(part) == "vertices":
                        verts = [(float(v.get("x")), float(v.get("y")), float(v.get("z"))) for v in part]
                    elif tag(part) == "triangles":
                        tris = [t for t in part]
                for t in tris:
                    tri = tuple(apply(m, verts[int(t.get(k))]) for k in ("v1", "v2", "v3"))
                    out.append((tri, t.get("paint_supports") == "4"))
            elif tag(el) == "components":
                for c in el:
                    if c.get("objectid") in skip:
                        continue  # modifiers, enforcers, blockers and negative parts print nothing
                    cm = compose(matrix(c.get("transform")), m)
                    path = c.get("{%s}path" % PROD_NS)
                    if path:
                        other = Model3MF(self.z, path.lstrip("/"))
                        out += other.triangles(c.get("objectid"), cm, depth + 1)
                    else:
                        out += self.triangles(c.get("objectid"), cm, depth + 1, skip)
        return out


def compose(inner, outer):
    """inner applied first, then outer."""
    if inner is None:
        return outer
    if outer is None:
        return inner
    cols = [apply(outer, (inner[0], inner[1], inner[2])), apply(outer, (inner[3], inner[4], inner[5])),
            apply(outer, (inner[6], inner[7], inner[8]))]
    o = apply(outer, (0, 0, 0))
    cols = [tuple(c[i] - o[i] for i in range(3)) for c in cols]
    t = apply(outer, (inner[9], inner[10], inner[11]))
    return [*cols[0], *cols[1], *cols[2], *t]


class Part:
    def __init__(self, name, tris, painted, settings):
        self.name, self.tris, self.painted, self.settings = name, tris, painted, settings


def read_project(path, data):
    """The printable objects of a project: one Part per build item."""
    z = open_zip(data)
    model = Model3MF(z, "3D/3dmodel.model")
    settings, names, placed, skip = {}, {}, False, set()
    cfg = zip_entry(z, "Metadata/model_settings.config")
    if cfg:
        root = ET.fromstring(cfg)
        for obj in root.iter("object"):
            own = {m.get("key"): m.get("value") for m in obj.findall("metadata")}
            names[obj.get("id")] = own.pop("name", "")
            settings[obj.get("id")] = own
            for part in obj.findall("part"):
                if part.get("subtype", "normal_part") != "normal_part":
                    skip.add(part.get("id"))
        placed = root.find("plate") is not None
    parts = []
    for item in model.build:
        oid = item.get("objectid")
        got = model.triangles(oid, matrix(item.get("transform")), skip=frozenset(skip))
        tris = [t for t, _ in got]
        name = names.get(oid) or os.path.basename(path)
        parts.append(Part(name, tris, any(p for _, p in got), settings.get(oid, {})))
    return parts, placed


def read_input(path):
    with open(path, "rb") as f:
        data = f.read(1 << 30)
    low = path.lower()
    if low.endswith(".3mf"):
        return read_project(path, data)
    if low.endswith(".stl"):
        return [Part(os.path.basename(path), read_stl(data), False, {})], False
    if low.endswith(".obj"):
        pts, tris = [], []
        for line in data.decode("utf-8", "replace").splitlines():
            w = line.split()
            if w and w[0] == "v":
                pts.append(tuple(float(x) for x in w[1:4]))
            elif w and w[0] == "f":
                idx = [int(x.split("/")[0]) - 1 for x in w[1:]]
                for k in range(1, len(idx) - 1):
                    tris.append((pts[idx[0]], pts[idx[k]], pts[idx[k + 1]]))
        return [Part(os.path.basename(path), tris, False, {})], False
    raise Refused(f"Assimp: failed to load model: Assimp failed to import {path}: unknown format, path={path}")


def bounds(tris):
    xs = [p[0] for t in tris for p in t]
    ys = [p[1] for t in tris for p in t]
    zs = [p[2] for t in tris for p in t]
    return min(xs), min(ys), min(zs), max(xs), max(ys), max(zs)


def moved(tris, dx, dy, dz):
    return [tuple((p[0] + dx, p[1] + dy, p[2] + dz) for p in t) for t in tris]


# ---- arranging ------------------------------------------------------------------------

def arrange(parts, width, depth, gap=6.0):
    """Rows from the front left corner, each part dropped onto the plate."""
    x = y = row = gap
    for p in parts:
        x0, y0, z0, x1, y1, _ = bounds(p.tris)
        w, d = x1 - x0, y1 - y0
        if x + w > width - gap + 1e-9 and x > gap:
            x, y, row = gap, row, row
        if y + d > depth + 1e-9:
            raise Refused(f"no object fully inside the plate: {p.name} can not be placed on it")
        p.tris = moved(p.tris, x - x0, y - y0, -z0)
        x += w + gap
        row = max(row, y + d + gap)


# ---- slicing ---------------------------------------------------------------------------

def section(tris, z):
    """The closed outlines of the mesh at height z, as lists of points."""
    segs = []
    for t in tris:
        above = [p for p in t if p[2] > z]
        below = [p for p in t if p[2] <= z]
        if not above or not below:
            continue
        pts = []
        for a in above:
            for b in below:
                s = (z - b[2]) / (a[2] - b[2])
                pts.append((round(b[0] + s * (a[0] - b[0]), 5), round(b[1] + s * (a[1] - b[1]), 5)))
        if len(pts) == 2 and pts[0] != pts[1]:
            segs.append(pts)
    # Neighbouring triangles cut a shared edge at the same rounded point, so the
    # segments join end to end; their directions are not consistent, so walk them
    # as an undirected graph.
    ends = {}
    for k, (a, b) in enumerate(segs):
        ends.setdefault(a, []).append(k)
        ends.setdefault(b, []).append(k)
    loops, used = [], [False] * len(segs)
    for k in range(len(segs)):
        if used[k]:
            continue
        used[k] = True
        start, cur = segs[k]
        loop = [start]
        while cur != start:
            loop.append(cur)
            nxt = [j for j in ends.get(cur, []) if not used[j]]
            if not nxt:
                break
            used[nxt[0]] = True
            a, b = segs[nxt[0]]
            cur = b if a == cur else a
        if len(loop) >= 3:
            loops.append(loop)
    return loops


def scan(loops, y):
    xs = []
    for loop in loops:
        for i in range(len(loop)):
            a, b = loop[i - 1], loop[i]
            if (a[1] > y) != (b[1] > y):
                xs.append(a[0] + (y - a[1]) * (b[0] - a[0]) / (b[1] - a[1]))
    xs.sort()
    return [(xs[i], xs[i + 1]) for i in range(0, len(xs) - 1, 2)]


class GCode:
    def __init__(self, line_width, layer_h):
        self.lines, self.x, self.y, self.z = [], 0.0, 0.0, 0.0
        self.e_per_mm = line_width * layer_h / FILAMENT_AREA
        self.seconds, self.extruded = 0.0, {}
        self.feature = None

    def set_feature(self, name):
        if name != self.feature:
            self.lines.append(f"; FEATURE: {name}")
            self.feature = name

    def travel(self, x, y, speed):
        d = math.hypot(x - self.x, y - self.y)
        self.lines.append(f"G0 X{x:.3f} Y{y:.3f}")
        self.seconds += d / speed
        self.x, self.y = x, y

    def extrude(self, x, y, speed, slot):
        d = math.hypot(x - self.x, y - self.y)
        if d < 1e-4:
            return
        e = d * self.e_per_mm
        self.lines.append(f"G1 X{x:.3f} Y{y:.3f} E{e:.5f}")
        self.seconds += d / speed
        self.extruded[slot] = self.extruded.get(slot, 0.0) + e
        self.x, self.y = x, y


def overhangs(tris):
    out = []
    for t in tris:
        a, b, c = t
        u = (b[0] - a[0], b[1] - a[1], b[2] - a[2])
        v = (c[0] - a[0], c[1] - a[1], c[2] - a[2])
        n = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
        ln = math.sqrt(n[0] ** 2 + n[1] ** 2 + n[2] ** 2)
        if ln > 0 and n[2] / ln < -0.7071 and min(p[2] for p in t) > 0.05:
            out.append(t)
    return out


def slice_plate(parts, process, filaments):
    lh = num(process, "layer_height", 0.2)
    lw = num(process, "line_width", 0.42) or 0.42
    walls = int(num(process, "wall_loops", 2))
    density = num(process, "sparse_infill_density", 15) / 100
    outer = num(process, "outer_wall_speed", 200)
    inner = num(process, "inner_wall_speed", 300)
    infill = num(process, "sparse_infill_speed", 270)
    travel = num(process, "travel_speed", 500)
    support_speed = num(process, "support_speed", 150)
    g = GCode(lw, lh)
    top = max(bounds(p.tris)[5] for p in parts)
    plan = []
    for p in parts:
        slot = int(p.settings.get("extruder", "1") or 1)
        on = (p.settings.get("enable_support", first(process.get("enable_support"), "0")) == "1")
        hangs = overhangs(p.tris) if on or p.painted else []
        if p.painted and not on:
            hangs = [t for t, painted in zip(p.tris, [True] * len(p.tris)) if t in hangs]
        plan.append((p, slot, hangs))
    heights = []
    z = lh
    while z <= top + 1e-9:
        heights.append(round(z, 4))
        z += lh
    for layer, z in enumerate(heights):
        g.lines.append("; CHANGE_LAYER")
        g.lines.append(f"; Z_HEIGHT: {z:g}")
        g.lines.append(f"; LAYER_HEIGHT: {lh:g}")
        g.lines.append(f"G1 Z{z:.3f} F720")
        cut = z - lh / 2
        for p, slot, hangs in plan:
            loops = section(p.tris, cut)
            for k in range(min(walls, 1 if not loops else walls)):
                g.set_feature("Outer wall" if k == 0 else "Inner wall")
                for loop in loops:
                    inset = shrink(loop, lw * (k + 0.5))
                    g.travel(*inset[0], travel)
                    for pt in inset[1:] + inset[:1]:
                        g.extrude(*pt, outer if k == 0 else inner, slot)
            if loops and density > 0:
                g.set_feature("Sparse infill")
                ys = [q[1] for loop in loops for q in loop]
                step = lw / min(density, 1.0)
                y = min(ys) + step / 2 + (layer % 2) * step / 2
                while y < max(ys):
                    for x0, x1 in scan(loops, y):
                        x0, x1 = x0 + lw * walls, x1 - lw * walls
                        if x1 - x0 > lw:
                            g.travel(x0, y, travel)
                            g.extrude(x1, y, infill, slot)
                    y += step
            above = [t for t in hangs if min(q[2] for q in t) > z + lh / 2]
            if above:
                g.set_feature("Support")
                for t in above:
                    xs, ys = [q[0] for q in t], [q[1] for q in t]
                    cy = sum(ys) / 3
                    if max(xs) - min(xs) > 1e-3:
                        g.travel(min(xs), cy, travel)
                        g.extrude(max(xs), cy, support_speed, slot)
        g.feature = None
    return g, heights


def shrink(loop, d):
    """Moves each corner towards the loop's centre by about d, keeping small loops whole."""
    cx = sum(p[0] for p in loop) / len(loop)
    cy = sum(p[1] for p in loop) / len(loop)
    out = []
    for x, y in loop:
        r = math.hypot(x - cx, y - cy)
        s = max(0.0, (r - d) / r) if r > 0 else 0.0
        out.append((cx + (x - cx) * s, cy + (y - cy) * s))
    return out


# ---- files written ---------------------------------------------------------------------

def png(width, height, pixel):
    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def plate_picture(parts, size, width, depth):
    boxes = [bounds(p.tris) for p in parts]

    def pixel(x, y):
        px, py = (x + 0.5) * width / size, (size - y - 0.5) * depth / size
        for b in boxes:
            if b[0] <= px <= b[3] and b[1] <= py <= b[4]:
                return (40, 160, 60)
        return (200, 200, 200)

    return png(size, size, pixel)


def xml_attr(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("\n", "&#10;"))


def model_xml(parts):
    out = [f'<?xml version="1.0" encoding="UTF-8"?>\n<model unit="millimeter" xml:lang="en-US" xmlns="{CORE_NS}">',
           '<metadata name="Application">BambuStudio-stand-in</metadata>', "<resources>"]
    for i, p in enumerate(parts, 1):
        out.append(f'<object id="{i}" type="model" name="{xml_attr(p.name)}"><mesh><vertices>')
        index, verts, tris = {}, [], []
        for t in p.tris:
            ids = []
            for q in t:
                if q not in index:
                    index[q] = len(verts)
                    verts.append(q)
                ids.append(index[q])
            tris.append(ids)
        out += [f'<vertex x="{v[0]:.6f}" y="{v[1]:.6f}" z="{v[2]:.6f}"/>' for v in verts]
        out.append("</vertices><triangles>")
        out += [f'<triangle v1="{a}" v2="{b}" v3="{c}"/>' for a, b, c in tris]
        out.append("</triangles></mesh></object>")
    out.append("</resources><build>")
    out += [f'<item objectid="{i}" printable="1"/>' for i in range(1, len(parts) + 1)]
    out.append("</build></model>")
    return "\n".join(out)


def setting_text(v):
    if isinstance(v, list):
        texts = [str(x) for x in v]
        if any("," in t or "\n" in t for t in texts):
            return ";".join('"' + t.replace("\n", "\\n") + '"' for t in texts)
        return ",".join(texts)
    return str(v).replace("\n", "\\n")


def write_outputs(opts, parts, machine, process, filaments):
    width = depth = 256.0
    area = machine.get("printable_area")
    if isinstance(area, list) and area:
        xs = [float(c.split("x")[0]) for c in area]
        ys = [float(c.split("x")[1]) for c in area]
        width, depth = max(xs), max(ys)
    if opts.get("--arrange") == "1":
        arrange(parts, width, depth)
    for p in parts:
        x0, y0, _, x1, y1, _ = bounds(p.tris)
        if x0 < -1e-6 or y0 < -1e-6 or x1 > width + 1e-6 or y1 > depth + 1e-6:
            raise Refused(f"Object {p.name} is out of the plate")
    for p in parts:
        slot = int(p.settings.get("extruder", "1") or 1)
        if slot < 1 or slot > len(filaments):
            raise Refused(f"Object {p.name} uses filament {slot} of {len(filaments)}")
    g, heights = slice_plate(parts, process, filaments)
    used = {}
    for slot, e in g.extruded.items():
        f = filaments[slot - 1]
        grams = e * FILAMENT_AREA / 1000 * num(f, "filament_density", 1.24)
        used[slot] = (e / 1000, grams)
    if os.environ.get("SLICERSTUB_FILAMENTS"):
        used = {int(s): (0.5, 1.0) for s in os.environ["SLICERSTUB_FILAMENTS"].split(",")}
    seconds = g.seconds + len(heights) * 2.0
    grams = sum(u[1] for u in used.values())
    warning = os.environ.get("SLICERSTUB_WARNING", "")

    settings = {}
    for p in (machine, process):
        settings.update(p)
    for key in set(k for f in filaments for k in f):
        if key.startswith("filament_") or key in ("nozzle_temperature", "default_filament_colour"):
            settings[key] = [first(f.get(key)) for f in filaments]
    settings["print_settings_id"] = first(process.get("name"))
    settings["filament_settings_id"] = [first(f.get("name")) for f in filaments]
    settings["printer_settings_id"] = first(machine.get("name"))
    if "--curr-bed-type" in opts:
        settings["curr_bed_type"] = opts["--curr-bed-type"]
    for k in ("inherits", "from", "instantiation", "type", "name", "description", "setting_id"):
        settings.pop(k, None)

    head = ["; HEADER_BLOCK_START", "; generated by the slicer stand-in",
            f"; model printing time: {int(seconds)}s", f"; total layer number: {len(heights)}",
            f"; total filament weight [g] : {grams:.2f}", "; HEADER_BLOCK_END", "",
            "; CONFIG_BLOCK_START"]
    head += [f"; {k} = {setting_text(settings[k])}" for k in sorted(settings)]
    head += ["; CONFIG_BLOCK_END", "", "M83 ; relative extrusion", "G90"]
    end = first(machine.get("machine_end_gcode"))
    gcode = "\n".join(head + g.lines) + "\n" + end + "\n"

    info = ['<?xml version="1.0" encoding="UTF-8"?>', "<config>", "  <header>",
            '    <header_item key="X-BBL-Client-Type" value="slicer"/>',
            '    <header_item key="X-BBL-Client-Version" value="01.10.02.76"/>', "  </header>", "  <plate>",
            '    <metadata key="index" value="1"/>',
            f'    <metadata key="printer_model_id" value="{xml_attr(first(machine.get("printer_model")))}"/>',
            f'    <metadata key="nozzle_diameters" value="{xml_attr(first(machine.get("nozzle_diameter"), "0.4"))}"/>',
            f'    <metadata key="prediction" value="{int(round(seconds))}"/>',
            f'    <metadata key="weight" value="{grams:.2f}"/>',
            f'    <metadata key="support_used" value="{"true" if any(h for _, _, h in []) else "false"}"/>']
    for i, p in enumerate(parts, 1):
        info.append(f'    <object identify_id="{i}" name="{xml_attr(p.name)}" skipped="false" />')
    for slot in sorted(used):
        f = filaments[slot - 1] if slot <= len(filaments) else {}
        info.append(f'    <filament id="{slot}" tray_info_idx="{xml_attr(first(f.get("filament_id")))}" '
                    f'type="{xml_attr(first(f.get("filament_type")))}" '
                    f'color="{xml_attr(first(f.get("filament_colour"), first(f.get("default_filament_colour"), "#FFFFFF")))}" '
                    f'used_m="{used[slot][0]:.2f}" used_g="{used[slot][1]:.2f}" />')
    info += ["  </plate>", "</config>", ""]

    msettings = ['<?xml version="1.0" encoding="UTF-8"?>', "<config>"]
    for i, p in enumerate(parts, 1):
        msettings.append(f'  <object id="{i}">')
        msettings.append(f'    <metadata key="name" value="{xml_attr(p.name)}"/>')
        for k in sorted(p.settings):
            msettings.append(f'    <metadata key="{xml_attr(k)}" value="{xml_attr(p.settings[k])}"/>')
        msettings.append(f'    <part id="{i}" subtype="normal_part"><metadata key="name" value="{xml_attr(p.name)}"/></part>')
        msettings.append("  </object>")
    msettings += ["  <plate>", '    <metadata key="plater_id" value="1"/>',
                  '    <metadata key="gcode_file" value="Metadata/plate_1.gcode"/>']
    for i in range(1, len(parts) + 1):
        msettings.append(f'    <model_instance><metadata key="object_id" value="{i}"/>'
                         '<metadata key="instance_id" value="0"/></model_instance>')
    msettings += ["  </plate>", "</config>", ""]

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/><Default Extension="png" ContentType="image/png"/><Default Extension="gcode" ContentType="text/x.gcode"/></Types>')
        z.writestr("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Target="/3D/3dmodel.model" Id="rel-1" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>')
        z.writestr("3D/3dmodel.model", model_xml(parts))
        z.writestr("Metadata/plate_1.gcode", gcode)
        z.writestr("Metadata/plate_1.gcode.md5", "")
        z.writestr("Metadata/model_settings.config", "\n".join(msettings))
        z.writestr("Metadata/project_settings.config", json.dumps(settings, indent=4, sort_keys=True))
        z.writestr("Metadata/slice_info.config", "\n".join(info))
        z.writestr("Metadata/plate_1.png", plate_picture(parts, 128, width, depth))
        z.writestr("Metadata/plate_1_small.png", plate_picture(parts, 32, width, depth))
    data = buf.getvalue()
    if os.environ.get("SLICERSTUB_TRUNCATE"):
        data = data[: len(data) // 2]
    out = os.path.join(opts["--outputdir"], opts["--export-3mf"])
    with open(out, "wb") as f:
        f.write(data)

    objects = []
    for p in parts:
        x0, y0, _, x1, y1, _ = bounds(p.tris)
        objects.append({"name": p.name, "id": len(objects) + 1,
                        "bbox": {"x": x0, "y": y0, "width": x1 - x0, "depth": y1 - y0}})
    result = {"error_string": "", "export_time": 0, "plate_index": 1, "prepare_time": 0, "return_code": 0,
              "sliced_plates": [{"id": 1, "sliced_time": 0, "total_predication": seconds,
                                 "warning_message": warning, "thumbnail_file": "",
                                 "filaments": [{"id": s, "total_used_g": used[s][1], "total_used_m": used[s][0]}
                                               for s in sorted(used)],
                                 "objects": objects}]}
    write_result(opts["--outputdir"], result)
    log(f"sliced {len(parts)} objects into {len(heights)} layers, {seconds:.0f} s, {grams:.2f} g")


def write_result(outdir, result):
    with open(os.path.join(outdir, "result.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, indent=4)


def refuse_result(outdir, code, text):
    write_result(outdir, {"error_string": text, "export_time": 0, "plate_index": 0, "prepare_time": 0,
                          "return_code": code, "sliced_plates": []})


# ---- the two commands ------------------------------------------------------------------

def do_slice(opts, inputs):
    for need in ("--load-settings", "--load-filaments", "--export-3mf", "--outputdir", "--arrange"):
        if need not in opts:
            raise Refused(f"missing {need}")
    if opts["--arrange"] not in ("0", "1") or opts.get("--slice") != "0" or opts.get("--orient", "0") != "0":
        raise Refused("bad --slice, --arrange or --orient value")
    if not inputs:
        raise Refused("no input files")
    settings = opts["--load-settings"].split(";")
    if len(settings) != 2:
        raise Refused("--load-settings takes a machine and a process preset")
    machine = load_preset(settings[0], "machine")
    process = load_preset(settings[1], "process")
    filaments = [load_preset(p, "filament") for p in opts["--load-filaments"].split(";")]
    if os.environ.get("SLICERSTUB_REFUSE"):
        refuse_result(opts["--outputdir"], -50, os.environ["SLICERSTUB_REFUSE"])
        log(os.environ["SLICERSTUB_REFUSE"], "error")
        return 0
    parts = []
    for path in inputs:
        got, _ = read_input(path)
        parts += got
    if not parts or any(not p.tris for p in parts):
        raise Refused("an input holds no triangles")
    try:
        write_outputs(opts, parts, machine, process, filaments)
    except Refused as e:
        refuse_result(opts["--outputdir"], -100, str(e))
        log(str(e), "error")
    return 0


def write_stl(path, tris):
    with open(path, "wb") as f:
        f.write(b"stand-in".ljust(80, b" ") + struct.pack("<I", len(tris)))
        for t in tris:
            f.write(struct.pack("<12fH", 0, 0, 0, *t[0], *t[1], *t[2], 0))


def do_export(opts, inputs):
    if "--outputdir" not in opts or len(inputs) != 1:
        raise Refused("--export-stl takes --outputdir and one file")
    parts, _ = read_input(inputs[0])
    parts = [p for p in parts if p.tris]
    if not parts:
        return 0
    os.makedirs(os.path.join(opts["--outputdir"], "stl"), exist_ok=True)
    for i, p in enumerate(parts, 1):
        write_stl(os.path.join(opts["--outputdir"], "stl", f"obj_{i}.stl"), p.tris)
    return 0


def main(argv):
    if os.environ.get("SLICERSTUB_ENV"):
        with open(os.environ["SLICERSTUB_ENV"], "w", encoding="utf-8") as f:
            f.write("\n".join(sorted(os.environ)) + "\n")
    if os.environ.get("SLICERSTUB_HANG"):
        child = os.fork()
        if child == 0:
            time.sleep(3600)
            os._exit(0)
        with open(os.environ["SLICERSTUB_HANG"] + ".tmp", "w", encoding="utf-8") as f:
            f.write(f"{os.getpid()} {child}\n")
        os.rename(os.environ["SLICERSTUB_HANG"] + ".tmp", os.environ["SLICERSTUB_HANG"])
        log("slicing")
        time.sleep(3600)
    try:
        opts, inputs = parse(argv)
        if os.environ.get("SLICERSTUB_FAIL"):
            log("Initializing StaticPrintConfigs")
            log(os.environ["SLICERSTUB_FAIL"], "error")
            log("run found error, return -1, exit...")
            return 1
        if opts.get("--export-stl"):
            return do_export(opts, inputs)
        return do_slice(opts, inputs)
    except (Refused, OSError, ValueError, KeyError, ET.ParseError, zipfile.BadZipFile) as e:
        log(str(e), "error")
        log("run found error, return -1, exit...")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
