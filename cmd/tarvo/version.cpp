#include "version_text.h"

#include "cmd/tarvo/modes.h"

namespace tarvo::cmd {

const std::string& versionText() {
  static const std::string text = TARVO_VERSION_TEXT;
  return text;
}

}  // namespace tarvo::cmd
