#include "internal/cli/cli.h"

#include "internal/base/text.h"

namespace tarvo::cli {

std::string usage() {
  return "tarvo: the print queue, from a shell.\n"
         "\n"
         "This build has no shell commands yet; tarvo version names it, and a newer\n"
         "tarvo has them.\n";
}

base::Status run(const std::string& version, const std::vector<std::string>& words, std::FILE* out) {
  if (words.empty() || words[0] == "help" || words[0] == "-h" || words[0] == "--help") {
    std::string text = usage();
    std::fwrite(text.data(), 1, text.size(), out);
    return {};
  }
  return base::failf(
      "no command {}: tarvo help lists them. This is tarvo {}; a newer tarvo may have it (open the app, Settings, "
      "Updates, Update tarvo, then try again)",
      base::quote(words[0]), version);
}

base::Status nativeHost(const std::string&, const std::string&, std::FILE*) {
  return base::fail("the browser extension's messaging host is not in this build of tarvo yet");
}

}  // namespace tarvo::cli
