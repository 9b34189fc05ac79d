// Build-time maker of the embedded HMS tables: reads the maker's texts
// (hms_en.json.gz) and writes a C++ source holding "hms/general.json" and one
// "hms/<prefix>.json" per serial prefix with texts of its own.
//
//   bambu_hmsgen <hms_en.json.gz> <version file> <out.cpp>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "internal/bambu/models.h"

namespace {

using nlohmann::json;
using tarvo::bambu::kHmsPrefixes;
using tarvo::bambu::kSerialModels;

// Model names in the source data are written without blanks, in upper case ("A1MINI").
std::string norm(std::string_view s) {
  // Codes and model names both go through here, so that spelling differences in blanks or case
  // cannot keep two equal keys apart: "0300 400c" becomes "0300400C".
  std::string out;
  for (char c : s) {
    if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Appends the unpacked bytes to out in pieces of up to 64 KB. On failure out may already hold some
// of them, so the caller must not use it.
bool readGzip(const char* path, std::string& out) {
  gzFile f = gzopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread gives 0 when no data is left and a negative number on error; only the first counts as
  // success.
  bool ok = n == 0;
  gzclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bambu_hmsgen hms_en.json.gz VERSION out.cpp\n";
    return 2;
  }
  std::string raw;
  if (!readGzip(argv[1], raw)) {
    std::cerr << "bambu_hmsgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // tells apart from an object.
  json src = json::parse(raw, nullptr, false);
  if (src.is_discarded() || !src.is_object()) {
    std::cerr << "bambu_hmsgen: " << argv[1] << " is not a JSON object\n";
    return 1;
  }
  long long version = 0;
  {
    std::ifstream vf(argv[2]);
    if (!(vf >> version)) {
      std::cerr << "bambu_hmsgen: no version number in " << argv[2] << "\n";
      return 1;
    }
  }

  json general = json::object();
  std::map<std::string, json> perPrefix;
  // Each prefix gets its table before any text is read, so one without texts still gets a file,
  // with empty "words". The lookup below also relies on this to pass over prefixes that are not in
  // kHmsPrefixes.
  for (auto p : kHmsPrefixes) perPrefix[std::string(p)] = json::object();

  // Both sections fill the same tables. A code found in both with the same scope keeps the
  // "device_error" text, as that section is read last.
  for (const char* section : {"device_hms", "device_error"}) {
    auto sec = src.find(section);
    if (sec == src.end() || !sec->is_object()) continue;
    for (auto& [code, texts] : sec->items()) {
      if (!texts.is_object()) continue;
      std::string key = norm(code);
      // Under a code, each text is a key and its value lists the models it applies to. {"Door
      // open": []} goes to the general table, {"Door open": ["A1MINI"]} to the prefixes of that
      // model only.
      for (auto& [text, models] : texts.items()) {
        if (!models.is_array()) continue;
        if (models.empty()) {
          general[key] = text;
          continue;
        }
        for (const json& m : models) {
          if (!m.is_string()) continue;
          std::string model = norm(m.get<std::string>());
          // No break after a match: a model listed under several prefixes gets the text in the
          // table of each.
          for (auto [prefix, name] : kSerialModels) {
            auto it = perPrefix.find(std::string(prefix));
            if (it != perPrefix.end() && norm(name) == model) it->second[key] = text;
          }
        }
      }
    }
  }

  std::map<std::string, std::string> files;
  files["hms/general.json"] = json{{"version", version}, {"words", general}}.dump();
  for (auto& [prefix, words] : perPrefix) {
    files["hms/" + prefix + ".json"] = json{{"version", version}, {"words", words}}.dump();
  }

  std::ostringstream out;
  out << "// Made at build time by bambu_hmsgen; not to be edited.\n"
         "#include \"internal/bambu/embedded.h\"\n\n"
         "namespace tarvo::bambu {\n\n"
         "std::string_view embeddedFile(std::string_view name) {\n";
  for (auto& [name, body] : files) {
    // The body is pasted into a raw string literal, which this sequence would end too early. A
    // text ending in ")hms" would produce it, since JSON puts a quote right after.
    if (body.find(")hms\"") != std::string::npos) {
      std::cerr << "bambu_hmsgen: " << name << " holds the literal's delimiter\n";
      return 1;
    }
    // The array is static, so the returned view stays valid; the 1 taken off is the literal's
    // closing zero byte.
    out << "  if (name == \"" << name << "\") {\n"
        << "    static const char body[] = R\"hms(" << body << ")hms\";\n"
        << "    return std::string_view(body, sizeof body - 1);\n  }\n";
    std::cerr << "bambu_hmsgen: " << name << ": " << json::parse(body)["words"].size() << " texts\n";
  }
  out << "  return {};\n}\n\n}  // namespace tarvo::bambu\n";

  // The source is written beside its target and then renamed, so a failed write leaves an earlier
  // output as it was.
  std::string tmp = std::string(argv[3]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << out.str();
    if (!f) {
      std::cerr << "bambu_hmsgen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[3]) != 0) {
    std::cerr << "bambu_hmsgen: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
