// The run modes' flags and checks. The server, the agent and the other long-running
// modes arrive with their packages; until then they stop with a plain sentence.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cmd/tarvo/modes.h"
#include "internal/base/files.h"

namespace tarvo::cmd {

namespace fs = std::filesystem;

base::Status parseFlags(base::FlagSet& flags, const Args& args) {
  switch (flags.parse(args)) {
    case base::ParseResult::Ok:
      return {};
    case base::ParseResult::Help:
      return base::fail(base::Error::typed(ExitStatus{0}, "help"));
    case base::ParseResult::Bad:
      break;
  }
  return base::fail(base::Error::typed(ExitStatus{2}, "bad flags"));
}

base::Status endOfMode(const std::optional<base::Context>& stop, base::Status result, const base::Logger& log) {
  if (result || !stop || !stop->done()) return result;
  log.info("stopped while starting", "error", result.error());
  return {};
}

std::optional<base::Error> fileForFolder(const std::string& data, std::string_view flag) {
  auto why = base::whyNoFolder(data);
  if (!why) return std::nullopt;
  return base::errorf("{}: give -{} a folder", why->text(), flag);
}

base::Status makeDataFolder(const std::string& data, const fs::path& dir) {
  if (auto file = fileForFolder(data)) return base::fail(std::move(*file));
  if (auto made = base::mkdirAll(dir, 0700); !made) {
    // The system's words of why ("permission denied") are the end of mkdir's.
    const std::string& text = made.error().text();
    return base::failf("the folder {} cannot be made: {}", dir.string(), text.substr(text.rfind(": ") + 2));
  }
  return {};
}

base::Result<fs::path> databaseFolder(const std::string& data) {
  if (auto file = fileForFolder(data)) return base::fail(std::move(*file));
  const fs::path dir(data);
  std::error_code ec;
  // tarvo host and tarvo demo keep their database in "server" of the folder they are given.
  const bool hosted = fs::exists(dir / "server" / "tarvo.db", ec);
  if (!hosted) return dir;
  if (fs::exists(dir / "tarvo.db", ec)) {
    return base::failf("{} holds two databases, its own tarvo.db and the host's in {}: give -data {} for the one "
                       "tarvo host or tarvo demo uses",
                       data, (dir / "server").string(), (dir / "server").string());
  }
  return dir / "server";
}

base::Error listenFailed(std::string_view listen, base::Error err) {
  // Our HTTP server words a failed bind with the system's text for its error.
  if (!err.text().ends_with(std::strerror(EADDRINUSE))) return err;
  return base::withCause(base::Error(fmt::format("{} is taken by another program: stop that one, or choose another "
                                                 "address with -listen (127.0.0.1:0 takes a free port)",
                                                 listen)),
                         std::move(err));
}

base::Error noDataFolder(const std::string& data) {
  return base::Error(fmt::format("there is no folder {}: give -data a tarvo server's folder", data));
}

base::Status serviceMode(const Args& args) {
  if (!args.empty() && (args[0] == "install" || args[0] == "uninstall")) {
    return base::failf(
        "tarvo runs as a service on Linux; on a Mac or Windows, the app runs it from sign-in (download it from {})",
        TARVO_APP_DOWNLOAD);
  }
  return base::fail("service needs install or uninstall");
}

}  // namespace tarvo::cmd
