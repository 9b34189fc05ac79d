// connect-node's HTTP/2 transports (Connect, gRPC, gRPC-Web) calling tarvo serve
// over plain-text HTTP/2. Prints one JSON object of what it saw.
// Usage: node peer_h2.cjs BASE_URL DESCRIPTOR_SET APP_TOKEN AGENT_TOKEN   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport, createGrpcWebTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, appToken, agentToken] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const Pair = registry.getService("tarvo.v1.PairService");
const Printers = registry.getService("tarvo.v1.PrinterService");
const Settings = registry.getService("tarvo.v1.SettingsService");
const Watch = registry.getService("tarvo.v1.WatchService");

async function outcome(p) {
  try {
    await p;
    return "ok";
  } catch (e) {
    return Code[ConnectError.from(e).code];
  }
}

const auth = (t) => (t ? { headers: { authorization: "Bearer " + t } } : {});

async function run(transport) {
  const printers = createClient(Printers, transport);
  const out = {
    about: await outcome(createClient(Pair, transport).about({})),
    listApp: await outcome(printers.listPrinters({}, auth(appToken))),
    listNone: await outcome(printers.listPrinters({})),
    listAgent: await outcome(printers.listPrinters({}, auth(agentToken))),
    telemetry: await outcome(createClient(Settings, transport).listTelemetry({ limit: 5 }, auth(appToken))),
  };
  const ac = new AbortController();
  try {
    for await (const m of createClient(Watch, transport).watch({}, { ...auth(appToken), signal: ac.signal })) {
      out.watchFirst = m.event.case;
      break;
    }
  } catch (e) {
    out.watchFirst = Code[ConnectError.from(e).code];
  }
  ac.abort();
  return out;
}

(async () => {
  const out = {};
  for (const [name, make] of [
    ["connect", () => createConnectTransport({ baseUrl, httpVersion: "2" })],
    ["grpc", () => createGrpcTransport({ baseUrl, httpVersion: "2" })],
    ["grpcweb", () => createGrpcWebTransport({ baseUrl, httpVersion: "2" })],
  ]) {
    out[name] = await run(make());
  }
  process.stdout.write(JSON.stringify(out));
  process.exit(0);
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
