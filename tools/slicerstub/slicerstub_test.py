#!/usr/bin/env python3
"""Runs the stand-in installation as the worker does and reads what it writes with Python's
own zipfile and XML parser. Usage: slicerstub_test.py INSTALL_DIR MESH_DIR"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

INSTALL, MESHES = sys.argv[1], sys.argv[2]
BBL = os.path.join(INSTALL, "resources", "profiles", "BBL")
MACHINE = os.path.join(BBL, "machine", "Bambu Lab X1 Carbon 0.4 nozzle.json")
PROCESS = os.path.join(BBL, "process", "0.20mm Standard @BBL X1C.json")
PLA = os.path.join(BBL, "filament", "Bambu PLA Basic @BBL X1C.json")
PETG = os.path.join(BBL, "filament", "Bambu PETG HF @BBL X1C.json")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


class Run:
    def __init__(self, work, inputs, arrange="1", env=None, process=PROCESS, filaments=(PLA,), timeout=60):
        self.out = os.path.join(work, "out")
        os.makedirs(self.out, exist_ok=True)
        args = [os.path.join(INSTALL, "AppRun"), "--slice", "0", "--arrange", arrange, "--orient", "0",
                "--load-settings", MACHINE + ";" + process, "--load-filaments", ";".join(filaments),
                "--export-3mf", "plate.gcode.3mf", "--outputdir", self.out] + inputs
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.run(args, cwd=work, env=e, capture_output=True, text=True, timeout=timeout)
        self.code, self.log = p.returncode, p.stdout + p.stderr
        path = os.path.join(self.out, "result.json")
        self.result = read_json(path) if os.path.exists(path) else None

    def plate(self):
        return self.result["sliced_plates"][0]

    def zip(self):
        return zipfile.ZipFile(os.path.join(self.out, "plate.gcode.3mf"))


class StandIn(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work)

    def mesh(self, name):
        return os.path.join(MESHES, name)

    def test_sliced_file_is_read_by_python(self):
        r = Run(self.work, [self.mesh("box.3mf"), self.mesh("sphere.3mf")])
        self.assertEqual(r.code, 0, r.log)
        self.assertEqual(r.result["return_code"], 0)
        plate = r.plate()
        self.assertEqual([o["name"] for o in plate["objects"]], ["box.3mf", "sphere.3mf"])
        boxes = [o["bbox"] for o in plate["objects"]]
        # Arranged apart, on the X1's 256 mm plate.
        self.assertLessEqual(boxes[0]["x"] + boxes[0]["width"], boxes[1]["x"])
        with r.zip() as z:
            names = z.namelist()
            for n in ("3D/3dmodel.model", "Metadata/slice_info.config", "Metadata/plate_1.gcode",
                      "Metadata/project_settings.config", "Metadata/model_settings.config",
                      "Metadata/plate_1.png", "Metadata/plate_1_small.png"):
                self.assertIn(n, names)
            model = ET.fromstring(z.read("3D/3dmodel.model"))
            ns = "{http://schemas.microsoft.com/3dmanufacturing/core/2015/02}"
            self.assertEqual(len(model.findall(f"{ns}build/{ns}item")), 2)
            info = ET.fromstring(z.read("Metadata/slice_info.config"))
            meta = {m.get("key"): m.get("value") for m in info.find("plate").findall("metadata")}
            self.assertEqual(int(meta["prediction"]), round(plate["total_predication"]))
            fil = info.find("plate").findall("filament")
            self.assertEqual([(f.get("id"), f.get("type"), f.get("tray_info_idx")) for f in fil], [("1", "PLA", "GFA00")])
            gcode = z.read("Metadata/plate_1.gcode").decode()
            self.assertTrue(z.read("Metadata/plate_1.png").startswith(b"\x89PNG"))
        heights = [float(l[len("; Z_HEIGHT:"):]) for l in gcode.splitlines() if l.startswith("; Z_HEIGHT:")]
        # The box is 30 mm tall: 150 layers of 0.2 mm.
        self.assertEqual(len(heights), 150)
        self.assertAlmostEqual(heights[-1], 30.0)
        self.assertIn("; nozzle_temperature = 220\n", gcode)
        end = read_json(os.path.join(BBL, "machine", "fdm_bbl_3dp_001_common.json"))
        machine = read_json(MACHINE)
        self.assertTrue(gcode.endswith(machine.get("machine_end_gcode", end["machine_end_gcode"]) + "\n"))

    def test_bigger_part_takes_longer_and_weighs_more(self):
        small = Run(os.path.join(self.work), [self.mesh("cylinder.3mf")])
        work2 = os.path.join(self.work, "2")
        os.makedirs(work2)
        big = Run(work2, [self.mesh("cylinder.3mf"), self.mesh("sphere.3mf")])
        self.assertGreater(big.plate()["total_predication"], small.plate()["total_predication"])
        self.assertGreater(big.plate()["filaments"][0]["total_used_g"], small.plate()["filaments"][0]["total_used_g"])

    def test_supports_under_overhangs_only_when_on(self):
        on = os.path.join(self.work, "support.json")
        write_json(on, {"inherits": "0.20mm Standard @BBL X1C", "name": "with supports", "enable_support": "1"})
        with_support = Run(self.work, [self.mesh("sphere.3mf")], process=on)
        self.assertEqual(with_support.code, 0, with_support.log)
        with with_support.zip() as z:
            self.assertIn("; FEATURE: Support", z.read("Metadata/plate_1.gcode").decode())
        work2 = os.path.join(self.work, "2")
        os.makedirs(work2)
        without = Run(work2, [self.mesh("sphere.3mf")])
        with without.zip() as z:
            self.assertNotIn("; FEATURE: Support", z.read("Metadata/plate_1.gcode").decode())

    def test_misbehaviours(self):
        cases = [
            ({"SLICERSTUB_FAIL": "Nothing to be sliced"}, 1, None),
            ({"SLICERSTUB_REFUSE": "the plate is too full"}, 0, -50),
            ({"SLICERSTUB_WARNING": "  a thin wall  "}, 0, 0),
            ({"SLICERSTUB_FILAMENTS": "1,3"}, 0, 0),
            ({"SLICERSTUB_TRUNCATE": "1"}, 0, 0),
        ]
        for i, (env, code, rc) in enumerate(cases):
            with self.subTest(env=env):
                work = os.path.join(self.work, str(i))
                os.makedirs(work)
                r = Run(work, [self.mesh("box.3mf")], env=env)
                self.assertEqual(r.code, code, r.log)
                if rc is None:
                    self.assertIsNone(r.result)
                    self.assertIn("[error] Nothing to be sliced", r.log)
                    continue
                self.assertEqual(r.result["return_code"], rc)
                if "SLICERSTUB_REFUSE" in env:
                    self.assertEqual(r.result["error_string"], "the plate is too full")
                if "SLICERSTUB_WARNING" in env:
                    self.assertEqual(r.plate()["warning_message"], "  a thin wall  ")
                if "SLICERSTUB_FILAMENTS" in env:
                    self.assertEqual([f["id"] for f in r.plate()["filaments"]], [1, 3])
                if "SLICERSTUB_TRUNCATE" in env:
                    with self.assertRaises(zipfile.BadZipFile):
                        zipfile.ZipFile(os.path.join(r.out, "plate.gcode.3mf"))

    def test_hang_is_ended_with_its_group(self):
        out = os.path.join(self.work, "out")
        os.makedirs(out)
        p = subprocess.Popen([os.path.join(INSTALL, "AppRun"), "--export-stl", "--outputdir", out, "x.stl"],
                             env=dict(os.environ, SLICERSTUB_HANG=os.path.join(self.work, "pids")), start_new_session=True,
                             stdout=subprocess.PIPE)
        self.assertIn(b"slicing", p.stdout.readline())
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()
        self.assertEqual(p.returncode, -signal.SIGKILL)

    def test_export_stl(self):
        out = os.path.join(self.work, "out")
        shutil.copy(self.mesh("box.3mf"), os.path.join(self.work, "box.3mf"))
        p = subprocess.run([os.path.join(INSTALL, "AppRun"), "--export-stl", "--outputdir", out, "box.3mf"],
                           cwd=self.work, capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout)
        with open(os.path.join(out, "stl", "obj_1.stl"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 84 + 50 * 12)
        with open(os.path.join(self.work, "bad.stl"), "w", encoding="utf-8") as f:
            f.write("not a mesh")
        p = subprocess.run([os.path.join(INSTALL, "AppRun"), "--export-stl", "--outputdir", out, "bad.stl"],
                           cwd=self.work, capture_output=True, text=True)
        self.assertEqual(p.returncode, 1)
        self.assertIn("[error] not an STL file", p.stdout)

    def test_refuses_other_command_lines(self):
        for args in (["--slice", "0", "--arrange", "2"], ["--frobnicate"], ["--slice"]):
            with self.subTest(args=args):
                p = subprocess.run([os.path.join(INSTALL, "AppRun")] + args, capture_output=True, text=True)
                self.assertEqual(p.returncode, 1)
                self.assertIn("[error]", p.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
