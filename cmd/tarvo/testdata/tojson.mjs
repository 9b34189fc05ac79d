// The outside protobuf implementation's canonical JSON of answers the shell client got.
//
// usage: node tojson.mjs PEERS_DIR DESCRIPTOR_SET IN OUT
//   IN holds one {type, binary} per line (binary base64-encoded); OUT gets one {json} per
//   line: toJsonString of the decoded message with two blanks of indent, or {error}.
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [peersDir, descriptorSet, inPath, outPath] = process.argv.slice(2);
const esm = (p) => import(pathToFileURL(`${peersDir}/node_modules/@bufbuild/protobuf/dist/esm/${p}`).href);
const pb = await esm("index.js");
const wkt = await esm("wkt/index.js");

const registry = pb.createFileRegistry(pb.fromBinary(wkt.FileDescriptorSetSchema, readFileSync(descriptorSet)));
const out = [];
for (const text of readFileSync(inPath, "utf8").split("\n")) {
  if (!text) continue;
  const line = JSON.parse(text);
  try {
    const desc = registry.getMessage(line.type);
    const msg = pb.fromBinary(desc, new Uint8Array(Buffer.from(line.binary, "base64")));
    out.push(JSON.stringify({ json: pb.toJsonString(desc, msg, { registry, prettySpaces: 2 }) }));
  } catch (e) {
    out.push(JSON.stringify({ error: String(e) }));
  }
}
writeFileSync(outPath, out.join("\n") + "\n");
