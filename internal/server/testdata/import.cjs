// A Bambu Studio project of several plates imported as an outside Connect client
// (connect-node) does it: the bytes PUT on the byte route first, then named in
// ImportProject. Prints one JSON object of what it saw; the C++ test judges it.
// Usage: node import.cjs BASE_URL DESCRIPTOR_SET TOKEN PROJECT_FILE   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const crypto = require("node:crypto");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, token, projectPath] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const transport = createConnectTransport({ baseUrl, httpVersion: "1.1" });
const beds = createClient(registry.getService("tarvo.v1.BedService"), transport);
const lib = createClient(registry.getService("tarvo.v1.LibraryService"), transport);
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

async function send(name, bytes) {
  const sha = crypto.createHash("sha256").update(bytes).digest("hex");
  const res = await fetch(`${baseUrl}/blobs/${sha}?name=${encodeURIComponent(name)}`, {
    method: "PUT",
    headers: { authorization: "Bearer " + token },
    body: bytes,
  });
  if (res.status !== 200 && res.status !== 201) throw new Error(`PUT ${name}: ${res.status}`);
  return { name, sha256: sha, size: BigInt(bytes.length) };
}

(async () => {
  const out = {};
  const res = await beds.importProject({ file: await send("Workshop.3mf", fs.readFileSync(projectPath)) }, opts);
  out.folder = res.folder ? res.folder.name : null;
  out.beds = res.beds.map((b) => ({
    name: b.name,
    inFolder: res.folder !== undefined && b.folderId === res.folder.id,
    items: b.items.map((i) => ({ placed: i.placement ? [i.placement.x, i.placement.y, i.placement.yawDegrees] : null,
                                 color: i.color, volumes: i.volumes.map((v) => v.name) })),
    filament: b.settings.filament,
    any: b.target.any,
    note: b.note,
  }));
  const listed = await beds.listBeds({}, opts);
  out.listed = listed.beds.map((b) => b.name).sort();
  out.parts = (await lib.listEntries({ text: "" }, opts)).entries.map((e) => e.path).sort();
  out.refused = await outcome(beds.importProject({ file: await send("broken.3mf", Buffer.from("not a project")) }, opts));
  out.afterRefusal = (await beds.listBeds({}, opts)).beds.length;
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
