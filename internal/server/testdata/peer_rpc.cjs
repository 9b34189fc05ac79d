// Calls the server as an outside Connect client: connect-node over Connect and
// gRPC-Web. Prints one JSON object of what it saw; the C++ test judges it.
// Usage: node peer_rpc.cjs BASE_URL DESCRIPTOR_SET APP_TOKEN AGENT_TOKEN   (TARVO_PEERS: tools/peers)
"use strict";
const fs = require("node:fs");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport, createGrpcWebTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath, appToken, agentToken] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const Pair = registry.getService("tarvo.v1.PairService");
const Printers = registry.getService("tarvo.v1.PrinterService");
const Settings = registry.getService("tarvo.v1.SettingsService");

async function outcome(p) {
  try {
    await p;
    return { code: "ok" };
  } catch (e) {
    const err = ConnectError.from(e);
    return { code: Code[err.code], message: err.rawMessage };
  }
}

const auth = (t) => (t ? { headers: { authorization: "Bearer " + t } } : {});

async function run(transport) {
  const pair = createClient(Pair, transport);
  const printers = createClient(Printers, transport);
  const settings = createClient(Settings, transport);
  return {
    about: await outcome(pair.about({})),
    listApp: await outcome(printers.listPrinters({}, auth(appToken))),
    listNone: await outcome(printers.listPrinters({})),
    listWrong: await outcome(printers.listPrinters({}, auth("tarvo_000000000000_00"))),
    listAgent: await outcome(printers.listPrinters({}, auth(agentToken))),
    telemetry: await outcome(settings.listTelemetry({ limit: 5 }, auth(appToken))),
  };
}

(async () => {
  const out = {};
  for (const [name, t] of [
    ["connect", createConnectTransport({ baseUrl, httpVersion: "1.1" })],
    ["connectJson", createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false })],
    ["grpcweb", createGrpcWebTransport({ baseUrl, httpVersion: "1.1" })],
  ]) {
    out[name] = await run(t);
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
