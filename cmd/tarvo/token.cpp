// tarvo token mint|list|revoke: the API tokens of a data directory.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <cstdio>
#include <string>

#include "cmd/tarvo/modes.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/store/store.h"

namespace tarvo::cmd {

namespace fs = std::filesystem;

namespace {

bool isLink(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

base::Status linkRefused(const fs::path& path) {
  return base::failf("{} is a symbolic link: tarvo does not write through it", path.string());
}

}  // namespace

base::Status writePrivateFile(const fs::path& path, std::string_view bytes) {
  // A link here could point the write at any file this user may change.
  if (isLink(path)) return linkRefused(path);
  // The rename of an atomic write replaces a link made meanwhile; it never follows one.
  return base::writeFileAtomic(path, bytes, 0600);
}

base::Result<std::string> keepToken(const base::Context& ctx, store::Store& st, const fs::path& file,
                                    std::string_view name, std::string_view role) {
  struct stat lst{};
  // Only a small plain file is read: a link, a pipe or a large file holds no token.
  if (::lstat(file.c_str(), &lst) == 0 && S_ISREG(lst.st_mode) && lst.st_size <= 4096) {
    if (auto text = base::readFile(file)) {
      std::string t(base::trim(*text));
      if (!t.empty()) {
        if (auto tok = st.Authenticate(ctx, t); tok && tok->Role == role) return t;
      }
    }
  }
  // Refused before anything is revoked: the tokens in use stay when no new one can be kept.
  if (isLink(file)) return base::fail(linkRefused(file).error());
  if (auto r = st.RevokeToken(ctx, name); !r && !base::is(r.error(), store::ErrNotFound)) return base::fail(r.error());
  auto text = TARVO_TRY(st.MintToken(ctx, name, role));
  TARVO_TRY(writePrivateFile(file, text + "\n"));
  return text;
}

namespace {

// Pads on the right to width characters (code points); longer texts stay whole.
std::string padRight(const std::string& s, size_t width) {
  size_t n = base::runeCount(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// A time in milliseconds in the computer's own time zone.
std::string localTime(int64_t ms, const char* format) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

base::Status list(store::Store& s, const base::Context& ctx) {
  auto tokens = TARVO_TRY(s.Tokens(ctx));
  for (const auto& t : tokens) {
    std::string used = t.LastUsedAt == 0 ? "never" : localTime(t.LastUsedAt, "%Y-%m-%d %H:%M:%S");
    std::string line = padRight(t.Name, 24) + " " + padRight(t.Role, 6) + " made " +
                       localTime(t.CreatedAt, "%Y-%m-%d") + ", last used " + used + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return base::ok();
}

// The refusal of a name a token has already, in place of the engine's words.
std::optional<base::Error> nameTaken(const base::Context& ctx, store::Store& s, const std::string& name,
                                     const std::string& data) {
  auto tokens = s.Tokens(ctx);
  if (!tokens || std::none_of(tokens->begin(), tokens->end(), [&](const auto& t) { return t.Name == name; })) {
    return std::nullopt;
  }
  return base::Error(fmt::format("there is a token named {} already: mint this one under another name, or revoke "
                                 "that one first (tarvo token revoke {} -data {})",
                                 base::quote(name), cli::shellWord(name), cli::shellWord(data)));
}

}  // namespace

base::Status tokenMode(const Args& args) {
  if (args.empty()) return base::fail("token needs mint, list or revoke");
  const std::string& sub = args[0];
  // An empty word is a word (a name given as ''), not the start of the flags.
  size_t end = 1;
  while (end < args.size() && (args[end].empty() || args[end][0] != '-')) end++;
  Args operands(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(end));
  Args rest(args.begin() + static_cast<std::ptrdiff_t>(end), args.end());

  base::FlagSet flags("token");
  auto& data = flags.string("data", "", "the server's data directory, or the folder tarvo host or tarvo demo keeps");
  TARVO_TRY(parseFlags(flags, rest));
  if (data.empty()) return base::fail("token needs -data");

  const fs::path folder = TARVO_TRY(databaseFolder(data));
  // Made here, it would hold tokens that no server reads when the name is mistyped.
  if (std::error_code ec; !fs::exists(folder, ec)) {
    if (sub == "mint") {
      return base::failf("there is no folder {}: give -data a tarvo server's folder, or make it first (mkdir {}) for "
                         "a server that has not started yet",
                         data, cli::shellWord(data));
    }
    return base::fail(noDataFolder(data));
  }
  auto opened = TARVO_TRY(store::Store::Open(folder.string()));
  std::unique_ptr<store::Store> s = std::move(opened);
  base::Context ctx = base::Context::background();

  base::Status result;
  if (sub == "list") {
    result = list(*s, ctx);
  } else if (sub == "mint") {
    if (operands.size() != 2) {
      result = base::fail("usage: tarvo token mint NAME app|agent -data DIR");
    } else if (base::trim(operands[0]).empty()) {
      result = base::fail("a token needs a name that is not blank: tarvo token mint NAME app|agent -data DIR");
    } else if (operands[1] != "app" && operands[1] != "agent") {
      result = base::failf("a token's role is app or agent, not {}: app for the app and the shell client, agent for "
                           "tarvo agent",
                           base::quote(operands[1]));
    } else if (auto text = s->MintToken(ctx, operands[0], operands[1]); !text) {
      result = base::fail(nameTaken(ctx, *s, operands[0], data).value_or(text.error()));
    } else {
      std::fprintf(stdout, "%s\n", text->c_str());
      std::fflush(stdout);
      std::fprintf(stderr, "minted %s (%s); it is shown once\n", operands[0].c_str(), operands[1].c_str());
    }
  } else if (sub == "revoke") {
    if (operands.size() != 1) {
      result = base::fail("usage: tarvo token revoke NAME -data DIR");
    } else {
      result = s->RevokeToken(ctx, operands[0]);
      if (!result && base::is(result.error(), store::ErrNotFound)) {
        result = base::failf("there is no token named {}: tarvo token list -data {} lists them", base::quote(operands[0]),
                             cli::shellWord(data));
      }
    }
  } else {
    result = base::failf("token {}: say mint, list or revoke", sub);
  }
  auto closed = s->Close();
  if (!result) return result;
  return closed;
}

}  // namespace tarvo::cmd
