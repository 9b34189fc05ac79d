// What every package needs of the generated schema code, in one place: canonical JSON, the
// store's empty-text rule, deterministic bytes and their hashes, enum words, the redacting log
// form, the long-call detail and the request id found by reflection.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace tarvo::v1 {
class StillWorking;
}  // namespace tarvo::v1

namespace tarvo::wire {

using google::protobuf::Message;

// Registers the seven schema files with the runtime's global pool in their fixed order
// (clients, account, forecast, registry, tarvo, stats, tags). Call first thing in main, before
// any other thread exists; calling it again does nothing.
void registerSchema();
// The seven files in that order.
std::array<const google::protobuf::FileDescriptor*, 7> schemaFiles();

// Every string field (lists, maps and sub-messages included) holds valid UTF-8. The runtime
// only logs such a message and sends it anyway; we refuse it so no peer ever gets one.
base::Status checkUtf8(const Message& m);

// ---- Binary

// Deterministic bytes: fields by number, map entries by key. Refuses invalid UTF-8.
base::Result<std::string> encode(const Message& m);
// Parses binary bytes into out (cleared first). Refuses truncated or malformed input and
// string fields that are not UTF-8.
base::Status decode(std::string_view bytes, Message& out);
template <class T>
base::Result<T> decode(std::string_view bytes) {
  T m;
  if (auto st = decode(bytes, m); !st) return std::unexpected(std::move(st.error()));
  return m;
}

// Lower-case hex SHA-256 of the deterministic bytes (64 characters).
base::Result<std::string> hash(const Message& m);
// The first 16 bytes of that hash in lower-case hex (32 characters): a slice's key.
base::Result<std::string> key(const Message& m);

// ---- Canonical JSON

// Compact, one line: the store's text columns.
base::Result<std::string> toJson(const Message& m);
// Indented by two blanks a level: the shell client's --json. Written as other
// implementations (protobuf-es) write it: doubles shortest, and strings escaped as
// JavaScript's JSON.stringify escapes them ("<" and ">" as they are, not \u003c).
base::Result<std::string> toJsonIndented(const Message& m);
// The same on one line (tarvo code --json).
base::Result<std::string> toJsonLine(const Message& m);
// Parses JSON into out (cleared first): unknown fields and enum names are ignored, fields are
// taken under their JSON name and their schema name.
base::Status fromJson(std::string_view json, Message& out);

// The store's rules: an absent message (nullptr) and one with no field set are both "".
base::Result<std::string> toStoreText(const Message* m);
inline base::Result<std::string> toStoreText(const Message& m) { return toStoreText(&m); }
// "" or text that does not parse reads as absent (false, out cleared); "{}" is present.
bool fromStoreText(std::string_view text, Message& out);
template <class T>
std::optional<T> fromStoreText(std::string_view text) {
  T m;
  if (!fromStoreText(text, m)) return std::nullopt;
  return m;
}

// ---- Enums

// The declared name of value, or the decimal number for one the enum does not declare.
std::string enumName(const google::protobuf::EnumDescriptor* d, int value);
template <class E>
  requires std::is_enum_v<E>
std::string enumName(E value) {
  return enumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}
// The name without the enum's prefix ("PRINT_ACTION_PAUSE" -> "PAUSE"); the number when
// undeclared. Callers lower-case it where their words want that.
std::string enumWord(const google::protobuf::EnumDescriptor* d, int value);
template <class E>
  requires std::is_enum_v<E>
std::string enumWord(E value) {
  return enumWord(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// ---- Logs

// The text format on one line, for logs and people: secrets (access codes, tokens, keys,
// sign-in secrets, join codes) print as "[redacted]", bytes longer than 32 as "<N bytes>".
std::string logText(const Message& m);
// Whether logText hides this field's value.
bool isSecret(const google::protobuf::FieldDescriptor* f);

// ---- RPC error details

// A message as a typed detail of an error: its full type name and binary bytes.
base::Result<base::Detail> toDetail(const Message& m);
// The first detail of out's type, parsed into out; false when there is none that parses.
bool fromDetails(std::span<const base::Detail> details, Message& out);

// The long-call detail, recognised by its type alone.
base::Detail stillWorkingDetail(std::string_view requestId, int64_t waitedMs);
std::optional<v1::StillWorking> findStillWorking(std::span<const base::Detail> details);

// ---- Long calls

// The message's singular string field named exactly "request_id", or nullptr.
const google::protobuf::FieldDescriptor* requestIdField(const google::protobuf::Descriptor* d);
// Its value ("" when the message has none).
std::string requestId(const Message& m);
// Sets it; false when the message has no such field.
bool setRequestId(Message& m, std::string_view id);

}  // namespace tarvo::wire
