// The RPC benchmark's connect-node peer: SettingsService/ListTelemetry with the work
// tarvo's server does for it (the token lookup and the telemetry read, the same two
// statements), on a copy of tarvo's database read by SQLite compiled to WebAssembly
// (sql.js: node has no SQLite of its own). Serves Connect over HTTP/1.1 and gRPC over
// plain-text HTTP/2; prints {"h1": N, "h2": M} once listening, ends when stdin closes.
// Usage: node telemetry_peer.cjs DESCRIPTOR_SET DATABASE   (TARVO_PEERS: tools/peers)
"use strict";
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const http2 = require("node:http2");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { ConnectError, Code } = peers("@connectrpc/connect");
const { connectNodeAdapter } = peers("@connectrpc/connect-node");
const initSqlJs = peers("sql.js");

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(process.argv[2])));
const SettingsService = registry.getService("tarvo.v1.SettingsService");
const day = 24 * 3600 * 1000;

initSqlJs().then((SQL) => {
  const db = new SQL.Database(fs.readFileSync(process.argv[3]));
  // The statements tarvo's store runs (Store::Authenticate, hot::kTelemetry).
  const token = db.prepare("SELECT id, name, role, secret_sha256, created_at, last_used_at FROM tokens WHERE id = ?");
  const touch = db.prepare("UPDATE tokens SET last_used_at = ? WHERE id = ?");
  const events = db.prepare(
    "SELECT at, source, kind, what, ms, code, message FROM telemetry WHERE at >= ? ORDER BY at DESC, id DESC LIMIT ?",
  );

  function authenticate(header) {
    const m = /^Bearer tarvo_([^_]+)_(.+)$/.exec(header || "");
    if (!m) return false;
    token.bind([m[1]]);
    const found = token.step() ? token.getAsObject() : null;
    token.reset();
    if (!found) return false;
    const presented = Buffer.from(crypto.createHash("sha256").update(m[2]).digest("hex"));
    const stored = Buffer.from(String(found.secret_sha256));
    if (stored.length !== presented.length || !crypto.timingSafeEqual(stored, presented)) return false;
    const now = Date.now();
    if (now - found.last_used_at > 60000) {
      touch.run([now, m[1]]);
    }
    return true;
  }

  const handler = connectNodeAdapter({
    routes(router) {
      router.service(SettingsService, {
        async listTelemetry(req, ctx) {
          if (!authenticate(ctx.requestHeader.get("authorization"))) {
            throw new ConnectError("a valid token is needed", Code.Unauthenticated);
          }
          const since = req.since > 0n ? Number(req.since) : Date.now() - day;
          const limit = req.limit <= 0 ? 1000 : Math.min(req.limit, 10000);
          const out = [];
          events.bind([since, limit]);
          while (events.step()) {
            const r = events.getAsObject();
            out.push({
              at: BigInt(r.at),
              source: r.source,
              kind: r.kind,
              what: r.what,
              ms: BigInt(r.ms),
              code: r.code,
              message: r.message,
            });
          }
          events.reset();
          return { events: out };
        },
      });
    },
  });

  const h1 = http.createServer(handler);
  h1.keepAliveTimeout = 60000;
  const h2 = http2.createServer(handler);
  h1.listen(0, "127.0.0.1", () => {
    h2.listen(0, "127.0.0.1", () => {
      process.stdout.write(JSON.stringify({ h1: h1.address().port, h2: h2.address().port }) + "\n");
    });
  });
  process.stdin.resume();
  process.stdin.on("end", () => process.exit(0));
});
