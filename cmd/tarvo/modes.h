// The run modes of the program, each in its own file of cmd/tarvo.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"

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
// tarvo version [-json]: the version text, or {"version": TEXT} indented as --json prints.
base::Status versionMode(const Args& args);

// The run modes' usage text (tarvo admin).
std::string adminUsage();

// Whether a listen address ("127.0.0.1:7850", "[::1]:80", "localhost:0") is this
// computer's loopback alone, where no other computer reaches it.
bool loopbackAlone(std::string_view listen);
// This computer's name: its host name up to the first dot, in lower case.
std::string computerName();
// The byte store of serve: a folder when given, else the asset service.
base::Result<std::shared_ptr<blob::Store>> blobStore(std::string_view mode, std::string_view flag,
                                                     const std::string& dir);
// Sweeps the byte store's folders on this computer, before anything may upload, of
// the files st recorded writing whose rows never came (a stop between the write of a
// file and the write of its row leaves one), and of temporary files. A file no row
// names that st did not record writing, or any in a folder marked by another store or
// another state of this one, is kept and said. Marks the folders as this start's.
// Failures are logged and the start goes on.
void sweepStoredFiles(const base::Context& ctx, store::Store& st, std::span<const std::filesystem::path> folders,
                      const base::Logger& log);
// Holds the byte store's folders on this computer for this program (one another
// program holds is refused, the way out through -flag), then sweeps them.
base::Result<std::vector<base::FolderLock>> holdStoredFiles(const base::Context& ctx, store::Store& st,
                                                            const blob::Store& bytes, std::string_view flag,
                                                            const base::Logger& log);
// The print-watching clients the environment asks for.
void watching(server::Config& cfg, const base::Logger& log);
// A private part registry's certificates, from TARVO_REGISTRY_CA.
void registryFrom(server::Config& cfg);

// What a long-running mode ends with: a failure once its stop was asked for (a step
// of its start cut short by the stop) is that stop, a clean end; anything else as it
// is. stop is set by the mode as soon as it has one.
base::Status endOfMode(const std::optional<base::Context>& stop, base::Status result, const base::Logger& log);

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
// A failure to listen on a mode's -listen address: one that another program holds is
// said as such, with the way to another address; any other failure as it is.
base::Error listenFailed(std::string_view listen, base::Error err);
// The refusal of a -data folder that does not exist, for a mode that must not make one.
base::Error noDataFolder(const std::string& data);
// The refusal of a folder flag's value (-data, -blobs) that is a file, or lies under
// one ("x.stl is a file, not a folder: give -data a folder"); none when it is a folder
// or not there at all.
std::optional<base::Error> fileForFolder(const std::string& data, std::string_view flag = "data");
// Makes dir (data, or a folder in it) with mode 0700 for a mode given -data data, its
// failures in a person's words: a -data that is a file (fileForFolder), or "the folder
// D cannot be made: permission denied".
base::Status makeDataFolder(const std::string& data, const std::filesystem::path& dir);

// Writes a private file (mode 0600) atomically; a symbolic link in its place is refused.
base::Status writePrivateFile(const std::filesystem::path& path, std::string_view bytes);
// The token in file when the store still takes it with role; otherwise the tokens of
// name are revoked and a new one is minted and written to file (host and demo).
base::Result<std::string> keepToken(const base::Context& ctx, store::Store& st, const std::filesystem::path& file,
                                    std::string_view name, std::string_view role);

}  // namespace tarvo::cmd
