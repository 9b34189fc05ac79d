// A desktop app of the account backend, played by connect-node: reads one JSON
// command per line on standard input and answers each with one JSON line.
// Usage: node cloud_app.cjs BASE_URL DESCRIPTOR_SET   (TARVO_PEERS: tools/peers)
//   {"op":"begin","name":N}            -> {"attempt","url"}
//   {"op":"approve","token":T}         ApproveClientSignIn with a handed-off identity token -> {"outcome"}
//   {"op":"poll"}                      polls until the sign-in is approved -> {"token","account","handle"}
//   {"op":"register"}                  -> {"outcome","client"}
//   {"op":"list"}                      -> {"outcome","ids"}
//   {"op":"printers"}                  ListPrinters, relayed -> {"outcome","count"}
//   {"op":"me"}                        GetCloudAccount -> {"outcome","account"}
//   {"op":"watch"}                     opens Watch and keeps it open -> {}
//   {"op":"update","operation":O}      RequestClientUpdate -> {"outcome","clients"}
//   {"op":"revoke","id":I}             RevokeClient, then waits for the Watch to end -> {"outcome","watch"}
"use strict";
const fs = require("node:fs");
const readline = require("node:readline");
const peers = require("node:module").createRequire(process.env.TARVO_PEERS + "/package.json");
const { fromBinary, createFileRegistry, toJson } = peers("@bufbuild/protobuf");
const { FileDescriptorSetSchema } = peers("@bufbuild/protobuf/wkt");
const { createClient, ConnectError, Code } = peers("@connectrpc/connect");
const { createConnectTransport } = peers("@connectrpc/connect-node");

const [baseUrl, descPath] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descPath)));
const transport = createConnectTransport({ baseUrl, httpVersion: "1.1" });
const cloud = createClient(registry.getService("tarvo.v1.CloudAccountService"), transport);
const clients = createClient(registry.getService("tarvo.v1.ClientService"), transport);
const printers = createClient(registry.getService("tarvo.v1.PrinterService"), transport);
const watchSvc = createClient(registry.getService("tarvo.v1.WatchService"), transport);

let attempt = null;
let credential = "";
let watchEnd = null;
const auth = () => ({ headers: { authorization: "Bearer " + credential } });
const codeOf = (e) => Code[ConnectError.from(e).code];

async function step(cmd) {
  try {
    switch (cmd.op) {
      case "begin":
        attempt = await cloud.beginCloudSignIn({ deviceName: cmd.name, clientKind: 1 });
        return { attempt: attempt.attemptId, url: attempt.signinUrl };
      case "approve":
        await clients.approveClientSignIn(
          { attemptId: attempt.attemptId, secret: attempt.secret },
          { headers: { authorization: "Bearer " + cmd.token } },
        );
        return { outcome: "ok" };
      case "poll":
        for (let i = 0; i < 600; i++) {
          const r = await cloud.pollCloudSignIn({ attemptId: attempt.attemptId, secret: attempt.secret });
          if (r.ready) {
            credential = r.token;
            return { token: r.token, account: r.accountId, handle: r.handle };
          }
          await new Promise((res) => setTimeout(res, 100));
        }
        return { error: "never approved" };
      case "register": {
        const r = await clients.registerClient(
          { kind: 1, name: "studio", platform: "darwin", arch: "arm64", version: "1.0.0", canUpdate: true },
          auth(),
        );
        return { outcome: "ok", client: r.client.id };
      }
      case "list": {
        const r = await clients.listClients({}, auth());
        return { outcome: "ok", ids: r.clients.map((c) => c.id) };
      }
      case "printers": {
        const r = await printers.listPrinters({}, auth());
        return { outcome: "ok", count: r.printers.length };
      }
      case "me": {
        const r = await cloud.getCloudAccount({}, auth());
        return { outcome: "ok", account: r.accountId };
      }
      case "watch": {
        const ac = new AbortController();
        const opened = new Promise((resolve) => {
          watchEnd = (async () => {
            try {
              const it = watchSvc.watch({}, { ...auth(), signal: ac.signal, onHeader: () => resolve() });
              for await (const _ of it) resolve();
              return "ended";
            } catch (e) {
              return codeOf(e);
            } finally {
              resolve();
            }
          })();
        });
        await opened;
        return {};
      }
      case "update": {
        const r = await clients.requestClientUpdate({ operationId: cmd.operation, clientIds: cmd.ids || [] }, auth());
        return {
          outcome: "ok",
          clients: r.clients.map((c) => ({ id: c.id, state: c.update.state, url: c.update.artifactUrl, sha256: c.update.sha256 })),
        };
      }
      case "revoke": {
        await clients.revokeClient({ clientId: cmd.id }, auth());
        const watch = watchEnd ? await watchEnd : "none";
        return { outcome: "ok", watch };
      }
    }
    return { error: "unknown op " + cmd.op };
  } catch (e) {
    return { outcome: codeOf(e), message: ConnectError.from(e).rawMessage };
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", async (line) => {
  rl.pause();
  const out = await step(JSON.parse(line));
  process.stdout.write(JSON.stringify(out) + "\n");
  rl.resume();
});
rl.on("close", () => process.exit(0));
