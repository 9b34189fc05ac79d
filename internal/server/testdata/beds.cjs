// Makes, changes, versions and restores a set of beds as an outside Connect
// client (connect-node), with a Watch stream open the whole time. Prints one
// JSON object of the answers and the BEDS changes seen; the C++ test judges it.
// Usage: node beds.cjs BASE_URL DESCRIPTOR_SET TOKEN   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, token] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const transport = createConnectTransport({ baseUrl, httpVersion: "1.1" });
const beds = createClient(registry.getService("tarvo.v1.BedService"), transport);
const folders = createClient(registry.getService("tarvo.v1.FolderService"), transport);
const watch = createClient(registry.getService("tarvo.v1.WatchService"), transport);
const opts = { headers: { authorization: "Bearer " + token } };
// Every bed prints on X1C printers: the server needs no printer for that, only presets.
const target = { model: "X1C" };

async function outcome(p) {
  try {
    await p;
    return "ok";
  } catch (e) {
    const err = ConnectError.from(e);
    return Code[err.code] + ": " + err.rawMessage;
  }
}

(async () => {
  const ac = new AbortController();
  const it = watch.watch({}, { ...opts, signal: ac.signal })[Symbol.asyncIterator]();
  const changes = [];
  let marker = null;
  let resolveMarker;
  const seenMarker = new Promise((res) => (resolveMarker = res));
  let snapshotDone;
  const snapshot = new Promise((res) => (snapshotDone = res));
  const reader = (async () => {
    try {
      for (;;) {
        const r = await it.next();
        if (r.done) break;
        const e = r.value.event;
        if (e.case !== "change") continue;
        if (e.value.topic === 0) snapshotDone();
        if (e.value.topic === 6) {
          changes.push(e.value.id);
          if (marker && e.value.id === marker) resolveMarker();
        }
      }
    } catch (e) {
      /* the abort at the end */
    }
  })();
  await snapshot;

  const out = {};
  const a = (await beds.createBed({ name: "plate a", target }, opts)).bed;
  out.created = { id: a.id, groupId: a.groupId, walls: a.settings.walls };
  const item = (id) => ({ id, name: id, entryId: "e-clip", revisionId: "r-clip", placement: { x: 10, y: 20, yawDegrees: 90 } });
  let saved = await beds.saveSets(
    { sets: [{ groupId: a.groupId, version: 1, beds: [{ id: a.id, title: "plate a", items: [item("p1")] }, { id: "plate-b", title: "plate b", target }] }], what: "two plates" },
    opts,
  );
  const folder = saved.beds[0].groupId;
  out.saved = { folder, beds: saved.beds.map((b) => b.id), items: saved.beds[0].items.length };
  out.stale = await outcome(beds.saveSets({ sets: [{ groupId: folder, version: 0, beds: [{ id: a.id }] }] }, opts));
  let v = await beds.listBedVersions({ groupId: folder }, opts);
  saved = await beds.saveSets({ sets: [{ groupId: folder, version: v.current, beds: [{ id: a.id, title: "plate a" }] }], what: "one plate" }, opts);
  out.afterDrop = saved.beds.map((b) => b.id);
  const back = await beds.restoreBedVersion({ groupId: folder, number: 1 }, opts);
  out.restore = { version: back.version, beds: back.beds.map((b) => b.id).sort() };
  v = await beds.listBedVersions({ groupId: folder }, opts);
  out.versions = v.versions.map((x) => ({ number: x.number, what: x.what, by: x.by, restored: x.restored, beds: x.beds }));
  out.current = v.current;
  out.badRestore = await outcome(beds.restoreBedVersion({ groupId: folder, number: 0 }, opts));

  const shelf = (await folders.createFolder({ name: "  shelf  " }, opts)).folder;
  out.shelf = shelf.name;
  out.moved = (await folders.move({ bedIds: ["plate-b"], toFolderId: shelf.id }, opts)).bedIds;
  out.loop = await outcome(folders.move({ folderIds: [shelf.id], toFolderId: shelf.id }, opts));
  out.afterMove = (await beds.listBedVersions({ groupId: folder }, opts)).versions[0].what;
  out.shelfVersions = (await beds.listBedVersions({ groupId: shelf.id }, opts)).versions.length;
  out.noName = await outcome(folders.createFolder({ name: "   " }, opts));

  // Versions without the caller's words say what changed.
  const w = (await beds.createBed({ name: "worded", target }, opts)).bed;
  const wordsOf = async () => (await beds.listBedVersions({ groupId: w.groupId }, opts)).versions[0].what;
  out.words = [await wordsOf()];
  const wItems = [item("w1"), item("w2")];
  let ws = await beds.saveSets({ sets: [{ groupId: w.groupId, version: 1, beds: [{ id: w.id, name: "worded", settings: w.settings, items: wItems }] }] }, opts);
  out.words.push(await wordsOf());
  wItems[0].placement = { x: 50, y: 20, yawDegrees: 90 };
  wItems[1].color = "#00ae42";
  ws = await beds.saveSets({ sets: [{ groupId: w.groupId, version: 2, beds: [{ id: w.id, name: "worded", settings: w.settings, items: wItems }] }] }, opts);
  out.words.push(await wordsOf());
  out.color = ws.beds[0].items[1].color;
  out.badColor = await outcome(
    beds.saveSets({ sets: [{ groupId: w.groupId, version: 3, beds: [{ id: w.id, items: wItems, settings: { model: "X1C", color: "#abc" } }] }] }, opts),
  );
  out.noPrinter = await outcome(beds.createBed({ name: "nowhere", target: { printerIds: ["p-none"] } }, opts));

  const m = (await beds.createBed({ name: "marker", target }, opts)).bed;
  marker = m.id;
  if (changes.includes(marker)) resolveMarker();
  await seenMarker;
  ac.abort();
  await reader;
  out.changes = changes.filter((id) => id !== marker);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
