// Holds one Watch stream with connect-node and appends a JSON line for each
// printer event to a file: {"id","agent","online"}; {"ready":true} at the end of
// the snapshot. Runs until it is killed.
// Usage: node watch_printers.cjs BASE_URL DESCRIPTOR_SET TOKEN OUT_FILE
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, token, out] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const Watch = registry.getService("tarvo.v1.WatchService");
const client = createClient(Watch, createConnectTransport({ baseUrl, httpVersion: "1.1" }));

(async () => {
  let ready = false;
  for await (const ev of client.watch({}, { headers: { authorization: "Bearer " + token } })) {
    const e = ev.event;
    if (e.case === "printer") {
      const p = e.value;
      fs.appendFileSync(out, JSON.stringify({ id: p.id, agent: p.agent, online: p.online }) + "\n");
    } else if (!ready && e.value.topic === 0) {
      ready = true;
      fs.appendFileSync(out, JSON.stringify({ ready: true }) + "\n");
    }
  }
})().catch((e) => {
  fs.appendFileSync(out, JSON.stringify({ error: String(e && e.message ? e.message : e) }) + "\n");
  process.exit(1);
});
