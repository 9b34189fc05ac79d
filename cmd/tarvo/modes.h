// The run modes of the program, each in its own file of cmd/tarvo.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

namespace tarvo::base {
class Context;
}
namespace tarvo::blob {
class Store;
}
namespace tarvo::store {
class Store;
}
namespace tarvo::server {
struct Config;
}

namespace tarvo::cmd {

using Args = std::vector<std::string>;

// A mode that must end the process with a given status and nothing more said
// (a flag list already printed for -h or a bad flag).
struct ExitStatus {
  int status = 0;
};

// Parses a mode's flags; -h gives ExitStatus 0 and a bad flag ExitStatus 2.
base::Status parseFlags(base::FlagSet& flags, const Args& args);

// The version text fixed at build time: a release number, a hyphen and the short revision.
const std::string& versionText();

// The run modes' usage text (tarvo admin).
std::string adminUsage();

// This computer's name: its host name up to the first dot, in lower case.
std::string computerName();
// The byte store of serve: a folder when given, else the asset service.
base::Result<std::shared_ptr<blob::Store>> blobStore(std::string_view mode, std::string_view flag,
                                                     const std::string& dir);
// The print-watching clients the environment asks for.
void watching(server::Config& cfg, const base::Logger& log);
// A private part registry's certificates, from TARVO_REGISTRY_CA.
void registryFrom(server::Config& cfg);

base::Status serveMode(const Args& args, base::Logger& log);
base::Status agentMode(const Args& args, base::Logger& log);
base::Status hostMode(const Args& args, base::Logger& log);
base::Status demoMode(const Args& args, base::Logger& log);
base::Status cloudMode(const Args& args, base::Logger& log);
base::Status clientMode(const Args& args, base::Logger& log);
base::Status checkColorsMode(const Args& args);
base::Status serviceMode(const Args& args);

// tarvo token mint|list|revoke ... -data DIR
base::Status tokenMode(const Args& args);

// The folder holding the database that -data names for token and check-colors: the
// folder itself (tarvo serve's data directory, or an empty one before the first
// serve), or, for the folder tarvo host or tarvo demo keeps, its "server" folder.
// A folder holding both a database and a host's is refused, naming both.
base::Result<std::filesystem::path> databaseFolder(const std::string& data);

// Writes a private file (mode 0600) atomically; a symbolic link in its place is refused.
base::Status writePrivateFile(const std::filesystem::path& path, std::string_view bytes);
// The token in file when the store still takes it with role; otherwise the tokens of
// name are revoked and a new one is minted and written to file (host and demo).
base::Result<std::string> keepToken(const base::Context& ctx, store::Store& st, const std::filesystem::path& file,
                                    std::string_view name, std::string_view role);

}  // namespace tarvo::cmd
