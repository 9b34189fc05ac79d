// tarvo serve: the server alone.
#include <cstdlib>

#include "cmd/tarvo/modes.h"
#include "internal/base/files.h"

namespace tarvo::cmd {

namespace {

bool setInEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

// The byte store of serve: a folder when given, else the asset service from the
// environment, else the failure naming both.
static base::Status checkBlobStore(std::string_view mode, std::string_view flag, const std::string& dir) {
  if (!dir.empty()) return {};
  if (setInEnv("TARVO_ASSETS_URL") && setInEnv("TARVO_ASSETS_KEY")) return {};
  return base::failf("{} needs -{}, or TARVO_ASSETS_URL and TARVO_ASSETS_KEY", mode, flag);
}

base::Status serveMode(const Args& args, base::Logger&) {
  base::FlagSet flags("serve");
  auto& data = flags.string("data", "", "the server's data directory");
  flags.string("listen", "127.0.0.1:7850", "the address to listen on: a private one");
  auto& blobs = flags.string("blobs", "", "keep bytes in this directory instead of the asset service");
  if (auto st = parseFlags(flags, args); !st) return st;
  if (data.empty()) return base::fail("serve needs -data");
  if (auto st = base::mkdirAll(data, 0700); !st) return st;
  if (auto st = checkBlobStore("serve", "blobs", blobs); !st) return st;
  return base::fail("serve is not in this build of tarvo yet: run tarvo version and update");
}

}  // namespace tarvo::cmd
