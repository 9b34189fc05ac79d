// The exchange structure of a STEP file (ISO 10303-21, clear text): one pass finds
// where every entity instance lies without parsing it; an instance is parsed the
// first time a later layer asks for it by number, and kept. Nothing here knows what
// an entity means; type names are compared as upper-case text.
//
// Every failure raises a Problem with a sentence for the person. Outside input is
// bounded: the number of instances, the nesting of lists and the values of one
// instance are capped before anything is allocated for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvo::stepmesh {

// Caps on what one file may make the reader hold.
inline constexpr size_t kMaxInstances = 20'000'000;
inline constexpr int kMaxNesting = 64;
inline constexpr size_t kMaxValuesPerInstance = 4'000'000;
inline constexpr int64_t kMaxEntityNumber = int64_t{1} << 40;
// A parsed value takes about 72 bytes: the file's size and the values parsed from it
// in all are capped so that one read stays within a few gigabytes.
inline constexpr size_t kMaxFileBytes = size_t{256} << 20;
inline constexpr size_t kMaxParsedValues = 24'000'000;

enum class Kind : uint8_t { Unset, Derived, Number, String, Enumeration, Reference, List, Typed };

struct Value {
  Kind k = Kind::Unset;
  double num = 0;          // a number, or a reference's entity number
  std::string str;         // a string as written, an enumeration or a typed value's name
  std::vector<Value> list; // a list's items, or a typed value's list

  int64_t ref(std::string_view desc) const;
  // A number; a typed value holding exactly one item gives that item's number.
  double number(std::string_view desc) const;
  const std::vector<Value>& items(std::string_view desc) const;
  // Unset or derived ("$" or "*").
  bool null() const { return k == Kind::Unset || k == Kind::Derived; }
  // The enumeration .T.; anything else is false.
  bool truth() const { return k == Kind::Enumeration && str == "T"; }
};

struct Part {
  std::string name;  // upper case
  std::vector<Value> args;

  // The argument at position i; a missing one fails the read naming `desc`.
  const Value& arg(size_t i, std::string_view desc) const;
};

struct Entity {
  int64_t id = 0;
  std::vector<Part> parts;

  const Part* part(std::string_view name) const;
  bool is(std::string_view name) const { return part(name) != nullptr; }
  // The name of the first part (an instance of no parts fails the read).
  const std::string& head() const;
};

struct Record {
  int64_t id = 0;
  size_t start = 0;  // first non-blank byte after the "="
  size_t end = 0;    // the ";" that ends the instance
  uint32_t typ = 0;  // index of the first type name, kNoType when there is none
};
inline constexpr uint32_t kNoType = UINT32_MAX;

class File {
 public:
  // The caps on parsed values: in all, and in one instance.
  struct ValueCaps {
    size_t values = kMaxParsedValues;
    size_t perInstance = kMaxValuesPerInstance;
  };
  // Lowers the caps (tests, which cannot afford gigabytes of values).
  void setValueCaps(ValueCaps c) { caps_ = c; }

  // The parsed instance, parsed on first use; a missing number fails the read.
  const Entity& entity(int64_t id);
  // The record index of an entity number, or -1.
  int64_t index(int64_t id) const;
  bool has(int64_t id) const { return index(id) >= 0; }
  // The first type name written in the instance, without parsing it; empty when absent.
  std::string_view typeOf(int64_t id) const;
  // The numbers of the instances that hold a part of that (upper-case) name, in file order.
  const std::vector<int64_t>& byType(std::string_view name) const;

  // Every type name the file uses, upper case, each once.
  const std::vector<std::string>& typeNames() const { return names_; }
  const std::vector<Record>& records() const { return recs_; }
  std::string_view data() const { return data_; }

 private:
  friend File scan(std::string bytes);
  friend struct Scanner;

  std::string data_;
  std::vector<Record> recs_;
  std::vector<int32_t> dense_;
  std::unordered_map<int64_t, int32_t> sparse_;
  std::vector<std::string> names_;
  std::vector<std::vector<int64_t>> byType_;  // by name index
  std::unordered_map<std::string, uint32_t> nameIndex_;  // as written and upper case
  std::vector<std::unique_ptr<Entity>> cache_;
  size_t parsedValues_ = 0;
  ValueCaps caps_;
};

// Scans the bytes of a file; fails the read when they are not a whole STEP file.
File scan(std::string bytes);

// The pieces of the scan, also used by the parser.
bool isSpace(unsigned char c);
bool isNameByte(unsigned char c);
std::string upper(std::string_view s);
// The offset of the first byte that is neither blank nor inside a comment.
size_t skipSpace(std::string_view data, size_t off);
// The offset just after the next ";" outside strings and comments, or npos.
size_t skipStatement(std::string_view data, size_t off);
// The offset after the closing quote of the string opening at off (or the end).
size_t skipString(std::string_view data, size_t off);

}  // namespace tarvo::stepmesh
