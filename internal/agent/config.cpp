// The agent's configuration file, the environment of the Onshape agent, and the
// printers file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::agent {

namespace {

using nlohmann::json;

// An agent's config file is a few lines: anything larger is another file named.
constexpr size_t kConfigMax = size_t{1} << 20;

// The value under key, matched without regard to case (an exact match first).
const json* field(const json& obj, std::string_view key) {
  // The pointer returned refers into obj and is valid only while obj is alive and unchanged. A
  // value that is no object is treated like a missing key.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // If several keys differ only in case, the first in nlohmann's sorted order wins: "NAME" comes
  // before "Name".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::toLower(it.key()) == base::toLower(key)) return &*it;
  }
  return nullptr;
}

// What a value of the file is, for a sentence that says it is not what belongs there.
std::string kindWord(const json& v) {
  if (v.is_string()) return "text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "true or false";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

// Reads an optional text. A missing key or a null leaves out as it was and is no error, so callers
// that need the value must check for empty afterwards.
base::Status text(const json& obj, std::string_view key, std::string& out) {
  const json* v = field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::failf("{} should be text, not {}", base::quote(key), kindWord(*v));
  out = v->get<std::string>();
  return {};
}

// Checks types only, and i is the zero-based place used in messages. Which fields must be filled
// is up to the callers: loadConfig refuses incomplete printers, loadAdded drops those without a
// serial.
base::Result<PrinterConfig> printerOf(const json& v, size_t i) {
  if (!v.is_object()) return base::failf("printer {} should be an object, not {}", i, kindWord(v));
  PrinterConfig p;
  auto read = [&](std::string_view key, std::string& out) -> base::Status {
    if (auto st = text(v, key, out); !st) return base::fail(base::wrapText(st.error(), fmt::format("printer {}", i)));
    return {};
  };
  TARVO_TRY(read("name", p.name));
  TARVO_TRY(read("host", p.host));
  TARVO_TRY(read("serial", p.serial));
  TARVO_TRY(read("access_code", p.accessCode));
  TARVO_TRY(read("model", p.model));
  return p;
}

// A missing or null list means no printers, while one bad entry fails the whole list.
base::Result<std::vector<PrinterConfig>> printersOf(const json& obj) {
  std::vector<PrinterConfig> out;
  const json* list = field(obj, "printers");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::failf("\"printers\" should be a list, not {}", kindWord(*list));
  // out.size() is the index of the entry being read, since each earlier one was either pushed or
  // ended the function.
  for (const auto& v : *list) out.push_back(TARVO_TRY(printerOf(v, out.size())));
  return out;
}

// The file's JSON object; a file that is no JSON, or no object, is refused naming it.
base::Result<json> parse(const std::string& path, const std::string& bytes) {
  json doc;
  try {
    // The arguments mean no callback, exceptions on and comments not allowed, so a commented file
    // is a parse error.
    doc = json::parse(bytes, nullptr, true, false);
  } catch (const json::parse_error& e) {
    // nlohmann counts the failing byte from 1 and an offset from 0 is passed on: byte 1 becomes 0.
    // A count of 0 stays 0, as subtracting would wrap around.
    return base::fail(base::notJson(path, bytes, e.byte == 0 ? 0 : e.byte - 1));
  } catch (const json::exception& e) {
    return base::failf("{} does not read as JSON: {}", path, e.what());
  }
  if (!doc.is_object()) return base::failf("{} should hold a JSON object, not {}", path, kindWord(doc));
  return doc;
}

}  // namespace

// Decodes the whole file first and checks it afterwards, because a missing key simply leaves its
// field empty and empty is what the checks look for. Each error is prefixed with "agent".
base::Result<Config> loadConfig(const std::string& path) {
  auto agentErr = [](const base::Error& e) { return base::fail(base::wrapText(e, "agent")); };
  auto bytes = base::readNamedFile(path, kConfigMax);
  if (!bytes) return agentErr(bytes.error());
  auto doc = parse(path, *bytes);
  if (!doc) return agentErr(doc.error());
  Config c;
  auto decoded = [&]() -> base::Status {
    TARVO_TRY(text(*doc, "server", c.server));
    TARVO_TRY(text(*doc, "token_file", c.tokenFile));
    TARVO_TRY(text(*doc, "printers_file", c.printersFile));
    c.printers = TARVO_TRY(printersOf(*doc));
    // worker stays unset for a missing key or a null. An empty object still sets it, which is
    // enough to give the agent something to do.
    if (const json* w = field(*doc, "worker"); w && !w->is_null()) {
      if (!w->is_object()) return base::failf("\"worker\" should be an object, not {}", kindWord(*w));
      WorkerConfig wc;
      TARVO_TRY(text(*w, "bambu_studio", wc.bambuStudio));
      TARVO_TRY(text(*w, "work_dir", wc.workDir));
      c.worker = wc;
    }
    return {};
  }();
  if (!decoded) return base::fail(base::wrapText(decoded.error(), fmt::format("agent: {}", path)));
  if (c.server.empty() || c.tokenFile.empty()) return base::failf("agent: {} needs server and token_file", path);
  for (size_t i = 0; i < c.printers.size(); ++i) {
    auto& p = c.printers[i];
    if (p.host.empty() || p.serial.empty() || p.accessCode.empty()) {
      return base::failf("agent: printer {} needs host, serial and access_code", i);
    }
    // Both defaults come from the serial, so they have to follow the check that it is there.
    if (p.model.empty()) p.model = bambu::modelOfSerial(p.serial);
    if (p.name.empty()) p.name = p.serial;
  }
  // A printers file counts by its name alone; whether it exists or lists a printer is not looked
  // at here.
  if (c.printers.empty() && c.printersFile.empty() && !c.worker) {
    return base::failf("agent: {} gives the agent nothing to do", path);
  }
  return c;
}

// Builds the configuration from environment variables instead of a file, with the token itself
// rather than the name of a token file.
base::Result<Config> onshapeFromEnv() {
  auto env = [](const char* k) {
    // getenv gives null for an unset variable, and a std::string can't be made from null. Unset
    // and empty are the same from here on.
    const char* v = std::getenv(k);
    return std::string(v ? v : "");
  };
  Config c;
  c.server = env("TARVO_SERVER");
  c.token = env("TARVO_TOKEN");
  OnshapeConfig o;
  o.url = env("TARVO_ONSHAPE_URL");
  o.secret = env("TARVO_ONSHAPE_SECRET");
  o.keep = env("TARVO_ONSHAPE_KEEP");
  std::string max = env("TARVO_ONSHAPE_KEEP_MAX");
  char* end = nullptr;
  // strtoll sets errno when the number is out of range but does not reset it, so an older value
  // would look like an overflow.
  errno = 0;
  long long n = max.empty() ? 0 : std::strtoll(max.c_str(), &end, 10);
  // "500" gives 500, while "500MB", an overflow or an empty value gives 0. The empty test must
  // come first: end is still null then and can't be dereferenced.
  o.keepMax = (max.empty() || errno != 0 || *end != '\0') ? 0 : n;
  if (c.server.empty() || c.token.empty()) return base::fail("agent: set TARVO_SERVER and TARVO_TOKEN");
  if (o.url.empty() || o.secret.empty()) {
    return base::fail("agent: set TARVO_ONSHAPE_URL and TARVO_ONSHAPE_SECRET (tarvo's app does)");
  }
  c.onshape = o;
  return c;
}

// Takes its own copy, so sorting leaves the caller's list alone. Ordering by serial makes the same
// printers, with distinct serials, produce the same text in whatever order they were given.
std::string encodePrinters(std::vector<PrinterConfig> printers) {
  std::sort(printers.begin(), printers.end(),
            [](const PrinterConfig& a, const PrinterConfig& b) { return a.serial < b.serial; });
  // No printers are written as null, which printersOf reads back as an empty list.
  json list = json(nullptr);
  if (!printers.empty()) {
    list = json::array();
    for (const auto& p : printers) {
      json o = json::object();
      o["name"] = p.name;
      o["host"] = p.host;
      o["serial"] = p.serial;
      o["access_code"] = p.accessCode;
      if (!p.model.empty()) o["model"] = p.model;
      list.push_back(std::move(o));
    }
  }
  // nlohmann sorts keys; the printers file's fields go in their own order.
  std::string out = "{\n  \"printers\": ";
  if (list.is_null()) {
    out += "null";
  } else {
    out += "[\n";
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& o = list[i];
      out += "    {\n";
      std::vector<std::string> keys = {"name", "host", "serial", "access_code"};
      if (o.contains("model")) keys.push_back("model");
      for (size_t k = 0; k < keys.size(); ++k) {
        // dump() quotes and escapes, so a name containing a quotation mark stays valid JSON; text
        // that is not valid UTF-8 makes it throw. The last field gets no comma.
        out += fmt::format("      {}: {}{}\n", json(keys[k]).dump(), o[keys[k]].dump(), k + 1 < keys.size() ? "," : "");
      }
      out += i + 1 < list.size() ? "    },\n" : "    }\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

// A file that does not exist yet means that no printers were added. Other read failures are
// returned, so that they don't pass for an empty list.
base::Result<std::vector<PrinterConfig>> loadAdded(const std::string& path) {
  auto bytes = base::readFile(path);
  if (!bytes) {
    if (base::is(bytes.error(), base::ErrNotExist)) return std::vector<PrinterConfig>{};
    return base::fail(bytes.error());
  }
  auto doc = parse(path, *bytes);
  if (!doc) return base::fail(base::wrapText(doc.error(), "agent"));
  auto list = printersOf(*doc);
  if (!list) return base::fail(base::wrapText(list.error(), fmt::format("agent: {}", path)));
  std::vector<PrinterConfig> out;
  for (auto& p : *list) {
    // An entry without a serial is skipped rather than failing the file. Host and access code are
    // not checked here.
    if (p.serial.empty()) continue;
    if (p.name.empty()) p.name = p.serial;
    out.push_back(std::move(p));
  }
  return out;
}

// Writes a neighbouring ".new" file and renames it over path, so a reader finds the old content or
// the new, not a half-written mix. A failure before the rename leaves the old file as it was.
base::Status writePrivate(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  fs::path p(path);
  if (p.has_parent_path()) TARVO_TRY(base::mkdirAll(p.parent_path(), 0700));
  // lstat looks at the link itself, where stat would follow it. Without this refusal the rename
  // would replace the link and leave its target unchanged. A path that does not exist yet passes.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::failf("agent: {} is a symbolic link: it is not followed", path);
  }
  std::string tmp = path + ".new";
  // O_TRUNC clears what an interrupted write may have left under this name, and O_NOFOLLOW makes
  // open fail if the name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::pathError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(base::pathError(op, tmp, e));
  };
  // The mode given to open counts only when the file is created. A leftover one may be open to
  // others, so it is narrowed before any bytes go in.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t at = 0;
  // write may take less than it was given: if 4 of 10 bytes go out, the next round starts at 4
  // with 6 left. An interrupted call is simply repeated.
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    at += static_cast<size_t>(n);
  }
  // The content has to reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::pathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::fail(base::pathError("rename", path, e));
  }
  return {};
}

}  // namespace tarvo::agent
