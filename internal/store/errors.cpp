#include "internal/store/errors.h"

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

}  // namespace tarvo::store
