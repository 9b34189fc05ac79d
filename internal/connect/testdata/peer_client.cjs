// Calls our server as an outside Connect client would: connect-node over
// Connect (binary and JSON) and gRPC-Web (binary and JSON). Prints one JSON
// object of what it saw; the C++ test judges it.
// Usage: node peer_client.cjs BASE_URL DESCRIPTOR_SET   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError } = peers("@connectrpc/connect");
const { createConnectTransport, createGrpcWebTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const PingService = registry.getService("tarvo.test.PingService");
const FailDetail = registry.getMessage("tarvo.test.FailDetail");

function errorOf(e) {
  const err = ConnectError.from(e);
  return {
    code: err.code,
    message: err.rawMessage,
    details: err.findDetails(FailDetail).map((d) => ({ why: d.why, n: d.n })),
  };
}

async function run(transport) {
  const client = createClient(PingService, transport);
  const out = {};
  {
    let header, trailer;
    const res = await client.ping(
      { text: "hi from node" },
      { headers: { "x-from": "node" }, onHeader: (h) => (header = h), onTrailer: (t) => (trailer = t) },
    );
    out.unary = { text: res.text, headers: res.headers, answer: header.get("x-answer"), tail: trailer.get("x-tail") };
  }
  try {
    await client.ping({ text: "x", failCode: "not_found" });
    out.error = "no error";
  } catch (e) {
    out.error = errorOf(e);
  }
  {
    const ns = [];
    let trailer;
    for await (const m of client.count({ upTo: 3 }, { onTrailer: (t) => (trailer = t) })) ns.push(m.n);
    out.stream = { ns, sent: trailer.get("x-sent") };
  }
  try {
    const ns = [];
    for await (const m of client.count({ upTo: 3, failCode: 10 })) ns.push(m.n);
    out.streamError = { ns };
  } catch (e) {
    out.streamError = errorOf(e);
  }
  {
    const ac = new AbortController();
    const ns = [];
    try {
      for await (const m of client.count({ upTo: 2, hold: true }, { signal: ac.signal })) {
        ns.push(m.n);
        if (ns.length === 2) ac.abort();
      }
      out.abort = { ns, ended: "cleanly" };
    } catch (e) {
      out.abort = { ns, code: ConnectError.from(e).code };
    }
  }
  return out;
}

(async () => {
  const result = {};
  const kinds = {
    "connect-binary": createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }),
    "connect-json": createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false }),
    "grpcweb-binary": createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }),
    "grpcweb-json": createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false }),
  };
  for (const [name, t] of Object.entries(kinds)) {
    try {
      result[name] = await run(t);
    } catch (e) {
      result[name] = { failed: String(e && e.stack ? e.stack : e) };
    }
  }
  process.stdout.write(JSON.stringify(result) + "\n");
})();
