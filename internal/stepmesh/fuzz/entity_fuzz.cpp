// The text of one instance from outside: it parses into an entity or fails with a
// sentence, never a crash, however its lists nest and whatever its numbers say.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/stepmesh/problem.h"
#include "internal/stepmesh/step.h"

using namespace tarvo::stepmesh;

static size_t walk(const Value& v) {
  size_t n = 1;
  (void)guard([&] { return v.number("a value"); });  // run for faults only
  (void)guard([&] { return v.items("a value").size(); });  // run for faults only
  for (const Value& item : v.list) n += walk(item);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The instance text stops at its first ";" outside strings, as the scan would cut it.
  std::string file = "ISO-10303-21;\nDATA;\n#1=" + text + ";\n#2=X(#1);\nENDSEC;\nEND-ISO-10303-21;\n";
  auto f = guard([&] { return scan(std::move(file)); });
  if (!f) return 0;
  for (int64_t id : {int64_t{1}, int64_t{2}}) {
    auto e = guard([&] { return &f->entity(id); });
    if (!e) continue;
    size_t values = 0;
    for (const Part& p : (*e)->parts) {
      for (size_t i = 0; i < p.args.size(); ++i) values += walk(p.args[i]);
      (void)guard([&] { return &p.arg(3, "its third"); });  // run for faults only
    }
    if (values > kMaxValuesPerInstance) __builtin_trap();
  }
  return 0;
}
