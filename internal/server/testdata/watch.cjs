// Holds one Watch stream with connect-node and prints what it saw as JSON.
// Usage: node watch.cjs BASE_URL DESCRIPTOR_SET TOKEN MODE COUNT
//   MODE "read":  collect COUNT events, then end the stream.
//   MODE "stall": take the first event, stop reading for COUNT ms, then read
//                 everything that comes until the stream ends.
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, token, mode, countText] = process.argv.slice(2);
const count = Number(countText);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const Watch = registry.getService("tarvo.v1.WatchService");
const client = createClient(Watch, createConnectTransport({ baseUrl, httpVersion: "1.1" }));

function brief(ev) {
  const e = ev.event;
  if (e.case === "printer") return { printer: e.value.name };
  return { topic: e.value.topic, id: e.value.id, at: Date.now() };
}

(async () => {
  const ac = new AbortController();
  const events = [];
  let error = null;
  const it = client.watch({}, { headers: { authorization: "Bearer " + token }, signal: ac.signal })[Symbol.asyncIterator]();
  try {
    if (mode === "read") {
      while (events.length < count) {
        const r = await it.next();
        if (r.done) break;
        events.push(brief(r.value));
      }
      ac.abort();
    } else {
      const first = await it.next();
      events.push(brief(first.value));
      await new Promise((res) => setTimeout(res, count));
      for (;;) {
        const r = await it.next();
        if (r.done) break;
        events.push({ n: 1 });
      }
    }
  } catch (e) {
    const err = ConnectError.from(e);
    if (err.code !== Code.Canceled) error = { code: Code[err.code], message: err.rawMessage };
  }
  process.stdout.write(JSON.stringify({ events: events.length > 50 ? events.slice(0, 5) : events, count: events.length, error }));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
