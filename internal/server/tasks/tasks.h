// The task list: what the server is busy with (slices, part derives, long calls
// from the task book) and what failed lately, and the task service.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::v1 {
class ListTasksResponse;
}  // namespace tarvo::v1
namespace tarvo::store {
class BedsArea;
class LibraryArea;
class SlicesArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
class TaskBook;

struct Tasks {
  // What the task list reads: the beds, slices and part derives kept, the agents
  // (whether a slicer is connected, who holds work), the book of long calls.
  struct Uses {
    store::BedsArea& beds;
    store::SlicesArea& slices;
    store::LibraryArea& library;
    Agents& agents;
    TaskBook& book;
    const base::Clock& clock;
  };
  explicit Tasks(Uses uses) : u_(uses) {}

  int64_t expectedSliceMs(const base::Context& ctx, const std::string& bedId);
  base::Result<v1::ListTasksResponse> list(const base::Context& ctx);

 private:
  Uses u_;
};

}  // namespace tarvo::server
