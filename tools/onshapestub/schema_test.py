#!/usr/bin/env python3
"""Every kind of answer the Onshape stand-in gives, checked against the response
schema of its path in Onshape's published API description.

    schema_test.py ONSHAPESTUB OPENAPI_JSON

Starts the stand-in, walks its documents as a client would (documents, each
document with its workspaces, versions and elements at a workspace, a version and
a microversion, each part studio's parts, configuration, tessellations, masses and
shaded views, each assembly), and validates each JSON answer against the path's
schema with its $refs resolved into components/schemas. Paths the description
lacks are named in the stand-in's header and only checked to be JSON.
"""
import json
import re
import subprocess
import sys
import urllib.parse
import urllib.request

import jsonschema

stub, openapi_path = sys.argv[1:3]
with open(openapi_path) as f:
    api = json.load(f)


def allow_null(node):
    """OpenAPI 3.0's "nullable" as JSON Schema says it."""
    if isinstance(node, dict):
        if node.get("nullable") and "type" in node:
            t = node["type"]
            node["type"] = (t if isinstance(t, list) else [t]) + ["null"]
        for v in node.values():
            allow_null(v)
    elif isinstance(node, list):
        for v in node:
            allow_null(v)


allow_null(api)
# A shaded view's images are base64 texts (the description's own words); its schema
# lists lists of them, a generator's reading of byte arrays. The stand-in's header says so.
api["components"]["schemas"]["BTShadedViewsInfo"]["properties"]["images"]["items"] = {"type": "string"}

templates = []
for template, ops in api["paths"].items():
    if "get" not in ops:
        continue
    pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
    literal = len([s for s in template.split("/") if s and not s.startswith("{")])
    templates.append((literal, template, re.compile(pattern)))
templates.sort(key=lambda t: -t[0])


def schema_for(path):
    rest = re.sub(r"^/api/(v\d+/)?", "/", path)
    for _, template, pattern in templates:
        if pattern.match(rest):
            responses = api["paths"][template]["get"]["responses"]
            for code in ("200", "default"):
                for ctype, body in responses.get(code, {}).get("content", {}).items():
                    if "json" in ctype:
                        schema = dict(body["schema"])
                        schema["components"] = api["components"]
                        return template, schema
            return template, None
    return None, None


proc = subprocess.Popen([stub, "-secret", "schema-test"], stdout=subprocess.PIPE, text=True)
ready = json.loads(proc.stdout.readline())
base = ready["url"]
checked, unlisted, failures = {}, set(), []


def get(path):
    req = urllib.request.Request(base + path, headers={"Accept": "application/json", "X-Tarvo-Secret": "schema-test"})
    with urllib.request.urlopen(req) as res:
        body = res.read()
        ctype = res.headers.get("Content-Type", "")
    if "json" not in ctype:
        return None
    value = json.loads(body)
    template, schema = schema_for(path.split("?")[0])
    if template is None:
        unlisted.add(re.sub(r"[0-9a-f]{24}", "ID", path.split("?")[0]))
        return value
    if schema is not None:
        errors = list(jsonschema.Draft7Validator(schema).iter_errors(value))
        for e in errors[:3]:
            failures.append(f"{path}: {e.message} at {list(e.absolute_path)}")
        checked[template] = checked.get(template, 0) + 1
    return value


try:
    docs = get("/api/v9/documents?filter=0&limit=20&offset=0&sortColumn=modifiedAt&sortOrder=desc")["items"]
    for item in get("/api/v9/globaltreenodes/magic/1?limit=50")["items"]:
        if item["jsonType"] == "folder":
            get(f"/api/v9/globaltreenodes/folder/{item['id']}?limit=50")
            get(f"/api/v9/folders/{item['id']}")
    for d in docs:
        did = d["id"]
        get(f"/api/v9/documents/{did}")
        ws = get(f"/api/v9/documents/d/{did}/workspaces")
        vs = get(f"/api/v9/documents/d/{did}/versions")
        for v in vs:
            get(f"/api/v9/documents/d/{did}/versions/{v['id']}")
        wid = ws[0]["id"]
        get(f"/api/v9/documents/d/{did}/workspaces/{wid}")
        mv = get(f"/api/v9/documents/d/{did}/w/{wid}/currentmicroversion")["microversion"]
        states = [f"w/{wid}", f"m/{mv}"] + [f"v/{v['id']}" for v in vs[-1:]]
        for state in states:
            elements = get(f"/api/v9/documents/d/{did}/{state}/elements")
        for e in elements:
            eid = e["id"]
            get(f"/api/v9/documents/d/{did}/m/{mv}/elements?elementId={eid}")
            at = f"d/{did}/m/{mv}/e/{eid}"
            if e["elementType"] == "PARTSTUDIO":
                parts = get(f"/api/v9/parts/{at}")
                get(f"/api/v9/elements/{at}/configuration")
                get(f"/api/v9/partstudios/{at}/massproperties?massAsGroup=false")
                get(f"/api/v9/partstudios/{at}/tessellatedfaces?angleTolerance=0.3&chordTolerance=0.0005"
                    "&outputFacetNormals=false")
                if parts:
                    pid = urllib.parse.quote(parts[0]["partId"], safe="")
                    get(f"/api/v9/partstudios/{at}/tessellatedfaces?angleTolerance=0.05&chordTolerance=0.00001"
                        f"&partId={pid}")
                    get(f"/api/v9/parts/{at}/partid/{pid}/shadedviews?viewMatrix=isometric&outputWidth=300"
                        "&outputHeight=170&pixelSize=0&edges=show")
            elif e["elementType"] == "ASSEMBLY":
                get(f"/api/v9/assemblies/{at}?configuration=default&includeMateFeatures=false&includeNonSolids=true")
finally:
    proc.terminate()
    proc.wait()

for template, n in sorted(checked.items()):
    print(f"checked {n:3d} answers of {template}")
for path in sorted(unlisted):
    print(f"not in the description, JSON only: {path}")
for f in failures:
    print("FAIL", f)
if len(checked) < 10:
    failures.append(f"only {len(checked)} kinds of answer were checked")
print(f"{sum(checked.values())} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
