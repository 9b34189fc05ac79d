/*
 * Gives the version text fixed at build time to other code, and prints it for tarvo version, plain
 * or as JSON.
 */
#include "version_text.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/tarvo/modes.h"

namespace tarvo::cmd {

const std::string& versionText() {
  static const std::string text = TARVO_VERSION_TEXT;
  return text;
}

base::Status versionMode(const Args& args) {
  base::FlagSet flags("version");
  auto& json = flags.boolean("json", false, "print it as JSON, as the shell client's --json prints its answers");
  TARVO_TRY(parseFlags(flags, args));
  if (!flags.args().empty()) return base::failf("version takes no words, only -json: not {}", flags.args()[0]);
  std::string out = versionText();
  // An indent of 2 spreads the object over three lines; the printf below ends either form.
  if (json) out = nlohmann::ordered_json{{"version", versionText()}}.dump(2);
  std::printf("%s\n", out.c_str());
  return base::ok();
}

}  // namespace tarvo::cmd
