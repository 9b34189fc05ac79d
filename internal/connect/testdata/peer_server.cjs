// An outside Connect server for our clients to call: connect-node serving the
// tests' PingService on 127.0.0.1. Prints {"port": N} once listening.
// Usage: node peer_server.cjs DESCRIPTOR_SET [h2]   (TARVO_PEERS: tools/peers)
// With "h2" it serves plain-text HTTP/2 (prior knowledge) instead of HTTP/1.1.
"use strict";
const fs = require("node:fs");
const http = require("node:http");
const http2 = require("node:http2");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { ConnectError } = peers("@connectrpc/connect");
const { connectNodeAdapter } = peers("@connectrpc/connect-node");

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(process.argv[2])));
const PingService = registry.getService("tarvo.test.PingService");
const FailDetail = registry.getMessage("tarvo.test.FailDetail");
const codes = {
  canceled: 1, unknown: 2, invalid_argument: 3, deadline_exceeded: 4, not_found: 5, already_exists: 6,
  permission_denied: 7, resource_exhausted: 8, failed_precondition: 9, aborted: 10, out_of_range: 11,
  unimplemented: 12, internal: 13, unavailable: 14, data_loss: 15, unauthenticated: 16,
};

const handler = connectNodeAdapter({
  routes(router) {
    router.service(PingService, {
      async ping(req, ctx) {
        if (req.failCode) {
          throw new ConnectError("node says no: " + req.text, codes[req.failCode] ?? 2, undefined, [
            { desc: FailDetail, value: { why: "from node", n: 42 } },
          ]);
        }
        const headers = [];
        for (const [k, v] of ctx.requestHeader) {
          if (k.startsWith("x-") || k === "authorization") headers.push(`${k}=${v}`);
        }
        ctx.responseHeader.set("x-answer", "node");
        ctx.responseTrailer.set("x-tail", "node-done");
        return { text: req.text, blob: req.blob, headers };
      },
      async *count(req, ctx) {
        ctx.responseHeader.set("x-stream", "node");
        for (let i = 1; i <= req.upTo; i++) yield { n: i, pad: new Uint8Array(req.pad) };
        if (req.hold) await new Promise((resolve) => ctx.signal.addEventListener("abort", resolve));
        ctx.responseTrailer.set("x-sent", String(req.upTo));
        if (req.failCode) throw new ConnectError("node count failed", req.failCode);
      },
    });
  },
});

const server = process.argv[3] === "h2" ? http2.createServer(handler) : http.createServer(handler);
if (process.argv[3] !== "h2") server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + "\n");
});
process.on("SIGTERM", () => {
  if (server.closeAllConnections) server.closeAllConnections();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000);
});
