// The outside protobuf implementation's side of the wire package's peer test.
//
// usage: node peer.mjs PEERS_DIR DESCRIPTOR_SET MODE IN OUT
//   echo   IN holds our encodings ({type, binary, json}); each is decoded here and written back
//          in both forms: {type, variant, binFromBin, binFromJson, jsonFromBin, jsonFromJson}.
//   make   writes a fully filled instance of every message ({type, variant, binary, json}).
//   check  IN holds our re-encodings of what make wrote; each must equal the instance made here.
// Binary values travel base64-encoded; one JSON object per line; a failed line carries "error".
import { readFileSync, writeFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [peersDir, descriptorSet, mode, inPath, outPath] = process.argv.slice(2);
const esm = (p) => import(pathToFileURL(`${peersDir}/node_modules/@bufbuild/protobuf/dist/esm/${p}`).href);
const pb = await esm("index.js");
const wkt = await esm("wkt/index.js");
const { ScalarType } = pb;

const set = pb.fromBinary(wkt.FileDescriptorSetSchema, readFileSync(descriptorSet));
const registry = pb.createFileRegistry(set);
const messages = [];
for (const file of registry.files) {
  if (file.proto.package !== "tarvo.v1") continue;
  for (const m of file.messages) messages.push(m);
}

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (text) => new Uint8Array(Buffer.from(text, "base64"));

// ---- a fully filled instance, the same on every run

function scalar(type, n, name) {
  switch (type) {
    case ScalarType.STRING:
      return `peer ${name} ñ ✓ ${n}`;
    case ScalarType.BYTES:
      return new Uint8Array([0, 255, n & 255, 128]);
    case ScalarType.BOOL:
      return true;
    case ScalarType.INT32:
      return -(n * 1000 + 7);
    case ScalarType.INT64:
      return -(2n ** 55n) - BigInt(n);  // beyond 2^53: a double would lose it
    case ScalarType.DOUBLE:
      return n + 0.1;
    case ScalarType.FLOAT:
      return n + 0.25;
    default:
      throw new Error(`scalar type ${type} is not in the schema`);
  }
}

const lastValue = (e) => e.values[e.values.length - 1].number;

function oneValue(kind, field, n, depth) {
  if (kind === "scalar") return scalar(field.scalar, n, field.name);
  if (kind === "enum") return lastValue(field.enum);
  return fill(field.message, depth + 1, 0);
}

function fill(desc, depth, variant) {
  const init = {};
  if (depth > 3) return pb.create(desc, init);
  for (const field of desc.fields) {
    const oneof = field.oneof;
    if (oneof && !field.proto.proto3Optional) {
      if (oneof.fields[variant % oneof.fields.length] !== field) continue;
      const kind = field.fieldKind;
      init[oneof.localName] = { case: field.localName, value: oneValue(kind, field, field.number, depth) };
      continue;
    }
    switch (field.fieldKind) {
      case "scalar":
      case "enum":
      case "message":
        init[field.localName] = oneValue(field.fieldKind, field, field.number, depth);
        break;
      case "list":
        init[field.localName] = [1, 2].map((k) => oneValue(field.listKind, field, field.number * 10 + k, depth));
        break;
      case "map": {
        const map = {};
        for (const k of [1, 2]) map[`key ${k} ✓`] = oneValue(field.mapKind, field, field.number * 10 + k, depth);
        init[field.localName] = map;
        break;
      }
    }
  }
  return pb.create(desc, init);
}

const variants = (desc) => Math.max(1, ...desc.oneofs.filter((o) => !o.fields[0].proto.proto3Optional).map((o) => o.fields.length));

// ---- modes

const readLines = (p) => readFileSync(p, "utf8").split("\n").filter((l) => l.length > 0).map((l) => JSON.parse(l));
const out = [];

function guard(line, fn) {
  try {
    out.push({ type: line.type, variant: line.variant ?? 0, ...fn() });
  } catch (e) {
    out.push({ type: line.type, variant: line.variant ?? 0, error: String(e && e.message ? e.message : e) });
  }
}

if (mode === "echo") {
  for (const line of readLines(inPath)) {
    guard(line, () => {
      const desc = registry.getMessage(line.type);
      if (!desc) throw new Error("unknown type");
      const fromBin = pb.fromBinary(desc, unb64(line.binary));
      const fromJson = pb.fromJsonString(desc, line.json, { registry });
      return {
        binFromBin: b64(pb.toBinary(desc, fromBin)),
        binFromJson: b64(pb.toBinary(desc, fromJson)),
        jsonFromBin: pb.toJsonString(desc, fromBin, { registry }),
        jsonFromJson: pb.toJsonString(desc, fromJson, { registry }),
        same: pb.equals(desc, fromBin, fromJson),
      };
    });
  }
} else if (mode === "make") {
  for (const desc of messages) {
    for (let v = 0; v < variants(desc); v++) {
      guard({ type: desc.typeName, variant: v }, () => {
        const m = fill(desc, 0, v);
        return { binary: b64(pb.toBinary(desc, m)), json: pb.toJsonString(desc, m, { registry }) };
      });
    }
  }
} else if (mode === "check") {
  for (const line of readLines(inPath)) {
    guard(line, () => {
      const desc = registry.getMessage(line.type);
      if (!desc) throw new Error("unknown type");
      const want = fill(desc, 0, line.variant);
      const fromBin = pb.fromBinary(desc, unb64(line.binary));
      const fromJson = pb.fromJsonString(desc, line.json, { registry });
      const problems = [];
      if (!pb.equals(desc, want, fromBin)) problems.push("binary differs");
      if (!pb.equals(desc, want, fromJson)) problems.push("json differs");
      return problems.length ? { error: problems.join(", ") } : { ok: true };
    });
  }
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(2);
}
writeFileSync(outPath, out.map((o) => JSON.stringify(o)).join("\n") + "\n");
