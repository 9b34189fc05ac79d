// tarvo check-colors -data DIR: the beds and parts whose colour their filament
// cannot have, and what mending makes of each. Nothing is changed, but opening the
// store applies its pending migrations: hence a copy of the data directory.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/tarvo/modes.h"
#include "internal/base/context.h"
#include "internal/server/beds/beds.h"
#include "internal/store/store.h"

namespace tarvo::cmd {

base::Status checkColorsMode(const Args& args) {
  base::FlagSet flags("check-colors");
  auto& data = flags.string(
      "data", "", "the server's data directory, or the folder tarvo host or tarvo demo keeps (a copy of either)");
  TARVO_TRY(parseFlags(flags, args));
  if (data.empty()) return base::fail("check-colors needs -data");

  const std::filesystem::path folder = TARVO_TRY(databaseFolder(data));
  // Opening the store would make its database, in a folder it could not make.
  if (std::error_code ec; !std::filesystem::exists(folder, ec)) return base::fail(noDataFolder(data));
  std::unique_ptr<store::Store> st = TARVO_TRY(store::Store::Open(folder.string()));
  auto lines = server::CheckColors(base::Context::background(), *st);
  (void)st->Close();  // only read: nothing to lose
  if (!lines) return base::fail(std::move(lines.error()));
  std::string out;
  for (const auto& l : *lines) out += l + "\n";
  if (lines->empty()) out = "No bed or part asks for a color of another material than its filament's: nothing to mend.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return base::ok();
}

}  // namespace tarvo::cmd
