/*
 * Builds the store's typed errors, which carry their detail in the type as well as in the message,
 * and recognizes a full disk.
 */
#include "internal/store/errors.h"

#include <sqlite3.h>

#include "internal/base/files.h"

namespace tarvo::store {

base::Error missing(std::string text) {
  std::string t = text;
  return base::withCause(base::Error::typed(Missing{std::move(t)}, std::move(text)), ErrNotFound);
}

base::Error printing(std::string title) {
  std::string text = title + " is printing: stop the print first";
  return base::Error::typed(Printing{std::move(title)}, std::move(text));
}

base::Error badTag(std::string text) {
  std::string t = text;
  return base::Error::typed(BadTag{std::move(t)}, std::move(text));
}

// A full disk can come from the base library or from SQLite itself, so both forms count.
bool diskFull(const base::Error& err) {
  if (base::is(err, base::ErrNoSpace)) return true;
  const auto* e = base::as<EngineError>(err);
  return e && e->code == SQLITE_FULL;
}

}  // namespace tarvo::store
