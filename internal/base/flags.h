// FlagSet: command-line flags, one dash or two.
//   -name value, -name=value, --name value; a switch (boolean) stands alone or takes
//   "=false"; reading stops at the first word that is not a flag, or after "--".
//   "-h"/"-help" print the list (Help: exit 0); an unknown flag or a bad value prints
//   the error and the list (Bad: exit 2).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::base {

enum class ParseResult { Ok, Help, Bad };

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each gives the variable the flag sets, holding the default until parse. A usage
  // text may name the value in back quotes: "the `dir` to serve" prints "-data dir".
  std::string& string(std::string name, std::string def, std::string usage);
  bool& boolean(std::string name, bool def, std::string usage);
  int64_t& integer(std::string name, int64_t def, std::string usage);
  double& number(std::string name, double def, std::string usage);
  std::chrono::nanoseconds& duration(std::string name, std::chrono::nanoseconds def, std::string usage);

  ParseResult parse(const std::vector<std::string>& args, std::FILE* err = stderr);

  // The words after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the command line set the flag.
  bool isSet(std::string_view name) const;
  const std::string& name() const { return name_; }

  // "Usage of NAME:\n" and the flag list, as printed for -h and on errors.
  std::string usage() const;
  // The flag list alone.
  std::string defaults() const;

 private:
  using Value = std::variant<std::string, bool, int64_t, double, std::chrono::nanoseconds>;
  struct Flag {
    std::string name;
    std::string usage;
    Value value;
    std::string defText;  // the default as the flag list prints it
    bool set = false;
  };
  Flag& define(std::string name, Value def, std::string usage);
  // Empty on success, else the reason ("parse error", "value out of range").
  static std::string setValue(Flag& f, std::string_view text);
  static std::string text(const Value& v);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tarvo::base
