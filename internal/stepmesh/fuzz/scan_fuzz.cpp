// STEP bytes from outside: any input is scanned into a file or refused with a sentence,
// never a crash; every instance the scan found can then be parsed and its values read.
#include <cstddef>
#include <cstdint>

#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/step.h"

using namespace tarvo::stepmesh;

static void walk(const Value& v) {
  (void)v.null();  // run for faults only
  (void)v.truth();  // run for faults only
  (void)guard([&] { return v.number("a value"); });  // run for faults only
  (void)guard([&] { return v.ref("a value"); });  // run for faults only
  for (const Value& item : v.list) walk(item);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto f = guard([&] { return scan(std::move(bytes)); });
  if (!f) return 0;
  for (const Record& r : f->records()) {
    (void)f->typeOf(r.id);  // run for faults only
    auto e = guard([&] { return &f->entity(r.id); });
    if (!e) continue;
    (void)guard([&] { return (*e)->head(); });  // run for faults only
    for (const Part& p : (*e)->parts) {
      (void)f->byType(p.name);  // run for faults only
      for (const Value& v : p.args) walk(v);
    }
  }
  return 0;
}
