// The parts library as an outside Connect client (connect-node) reaches it: bytes
// PUT on the byte route first, as a client does, then named in the library's
// procedures. Prints one JSON object of what it saw; the C++ test judges it.
// Usage: node library.cjs BASE_URL DESCRIPTOR_SET TOKEN FILES_DIR   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, token, dir] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const transport = createConnectTransport({ baseUrl, httpVersion: "1.1" });
const lib = createClient(registry.getService("tarvo.v1.LibraryService"), transport);
const tags = createClient(registry.getService("tarvo.v1.TagService"), transport);
const opts = { headers: { authorization: "Bearer " + token } };

async function outcome(p) {
  try {
    await p;
    return "ok";
  } catch (e) {
    const err = ConnectError.from(e);
    return Code[err.code] + ": " + err.rawMessage;
  }
}

// PUTs the bytes under their SHA-256 and answers the upload's description.
async function send(name, bytes) {
  const sha = crypto.createHash("sha256").update(bytes).digest("hex");
  const res = await fetch(`${baseUrl}/blobs/${sha}?kind=part&name=${encodeURIComponent(name)}`, {
    method: "PUT",
    headers: { authorization: "Bearer " + token },
    body: bytes,
  });
  if (res.status !== 200 && res.status !== 201) throw new Error(`PUT ${name}: ${res.status}`);
  return { name, sha256: sha, size: BigInt(bytes.length) };
}
const file = (name) => fs.readFileSync(path.join(dir, name));

(async () => {
  const out = { added: {} };
  for (const name of ["bracket.stl", "tetra.obj", "box.3mf", "cylinder.3mf", "sphere.3mf", "torus.3mf"]) {
    const a = await lib.addUpload(await send(name, file(name)), opts);
    out.added[name] = { number: a.revision.number, kind: a.entry.kind, state: a.revision.deriveState };
  }
  const second = await lib.addUpload(await send("bracket.stl", file("bracket-2.stl")), opts);
  out.second = { number: second.revision.number };
  out.byName = (await lib.listEntries({ text: "cyl" }, opts)).entries.map((e) => e.name);

  const bracket = second.entry.id;
  // Beds need the slicer's presets to be made; tags on beds are tested in process.
  const tetra = (await lib.listEntries({ text: "tetra" }, opts)).entries[0].id;
  const t = await tags.changeTags({ entryIds: [bracket, tetra], add: ["Spares", "metal"], remove: ["metal"] }, opts);
  out.tagged = t.tagged.map((x) => ({ id: x.id === tetra ? "tetra" : "bracket", tags: x.tags }));
  out.byTag = (await lib.listEntries({ tags: ["spares"] }, opts)).entries.map((e) => e.name);
  out.tagUses = (await tags.listTags({}, opts)).tags.map((u) => ({ tag: u.tag, beds: u.beds, parts: u.parts }));

  // 200 parts brought at once, in order, each mesh readable by the server.
  const ids = [];
  for (let i = 0; i < 200; i++) {
    const bytes = Buffer.from(file("bracket.stl"));
    bytes.write(`part ${i}`, 0);  // another header, other bytes, the same mesh
    ids.push((await lib.addUpload(await send(`part${i}.stl`, bytes), opts)).entry.id);
  }
  const brought = await lib.bringParts({ parts: ids.map((id) => ({ source: { case: "entryId", value: id } })) }, opts);
  out.brought = { count: brought.parts.length, inOrder: brought.parts.every((p, i) => p.entry.id === ids[i]),
                  named: brought.parts.every((p, i) => p.meshName === `part${i}.stl`) };
  out.missing = await outcome(lib.bringParts({ parts: [{ source: { case: "entryId", value: bracket }, revisionId: "nothere" }] }, opts));
  out.tooMany = await outcome(lib.bringParts({ parts: [...ids, ids[0]].map((id) => ({ source: { case: "entryId", value: id } })) }, opts));

  const opened = await lib.openFile({ file: { ...(await send("parts.zip", file("parts.zip"))), path: "jobs/parts.zip", device: "bench" } }, opts);
  out.opened = opened.files.map((f) => ({ inside: f.inside, kind: f.kind, name: f.file.name, path: f.file.path, plates: f.plates }));
  const t0 = Date.now();
  out.bomb = await outcome(lib.openFile({ file: await send("bomb.zip", file("bomb.zip")) }, opts));
  out.bombMs = Date.now() - t0;
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
