// Settings and keys: the key-value table, API tokens, the blob index and Onshape studios.
// One area of the Store, over its one connection; a caller that needs only this area
// can take it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/core.h"
#include "internal/store/records.h"

namespace tarvo::store {

// An API token without its secret.
struct Token {
  std::string ID;
  std::string Name;
  std::string Role;
  int64_t CreatedAt = 0;
  int64_t LastUsedAt = 0;  // 0 when never used
};

// One row of the blob index.
struct Blob {
  std::string SHA256;
  int64_t Size = 0;
  std::string Location;
  int64_t CreatedAt = 0;
  std::string Kind;
};

// The storage one blob kind takes.
struct Use {
  std::string Kind;
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The blob kinds in their fixed order; "other" takes every kind not known.
inline constexpr std::string_view kBlobKinds[] = {"timelapse", "slice", "part", "onshape", "picture", "other"};

class SettingsArea : protected virtual Core {
 public:
  // Key-value table: the kept bytes, or "" without an error when absent.
  base::Result<std::string> GetValue(const base::Context& ctx, std::string_view key);
  base::Status PutValue(const base::Context& ctx, std::string_view key, std::string_view value);
  // The value of a key, or none when the key was never written: unlike GetValue,
  // an empty value that was written is told apart from no value.
  base::Result<std::optional<std::string>> FindValue(const base::Context& ctx, std::string_view key);

  // Onshape part studios as tessellated at one exact state.
  base::Result<std::string> OnshapeStudio(const base::Context& ctx, std::string_view key);
  base::Status PutOnshapeStudio(const base::Context& ctx, std::string_view key, std::string_view bodies);

  // API tokens.
  base::Result<std::string> MintToken(const base::Context& ctx, std::string_view name, std::string_view role);
  base::Result<Token> Authenticate(const base::Context& ctx, std::string_view text);
  base::Result<std::vector<Token>> Tokens(const base::Context& ctx);
  base::Status RevokeToken(const base::Context& ctx, std::string_view name);
  static std::string hashSecret(std::string_view secret);

  // Blob index.
  base::Result<Blob> GetBlob(const base::Context& ctx, std::string_view sha256);
  base::Status PutBlob(const base::Context& ctx, const Blob& b);
  // Writes a stored file with write (which gives its location) and then its row. The
  // name is recorded as being written from before the file until the row is there,
  // so a stop between the two leaves a file the next start knows as this store's.
  base::Result<std::string> KeepBlob(const base::Context& ctx, Blob b,
                                     const std::function<base::Result<std::string>()>& write);
  // The names recorded as being written whose rows never came, in order; and
  // forgetting them once the start has dealt with their files.
  base::Result<std::vector<std::string>> UnfinishedBlobs(const base::Context& ctx);
  base::Status ForgetUnfinished(const base::Context& ctx, std::span<const std::string> names);
  base::Status NameBlob(const base::Context& ctx, std::string_view sha256, std::string_view kind);
  // The SHA-256s of the kind that start with a prefix of lower-case hexadecimal
  // digits, in order, at most limit of them; none for a prefix that is no such text.
  base::Result<std::vector<std::string>> BlobsStarting(const base::Context& ctx, std::string_view prefix,
                                                       std::string_view kind, int limit);
  base::Result<std::vector<Use>> StorageUse(const base::Context& ctx);
  base::Result<std::vector<std::string>> MissingBlobs(const base::Context& ctx, std::span<const std::string> hashes);
};

}  // namespace tarvo::store
