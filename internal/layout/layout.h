// The layout client: how the shell client and the demo change beds in their own process.
// So far only the source of mesh bytes is here: the server's byte route, checked against
// the hash asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tarvo::layout {

// The bytes of a mesh by its SHA-256 (lower-case hex).
using Fetch = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view sha256)>;

// Reads meshes from the server's byte route at base (trailing "/" removed) with a bearer
// token. Bytes whose SHA-256 is not the one asked for are refused.
Fetch Blobs(std::string base, std::string token, std::shared_ptr<http::Sender> client);

// Mesh files are at most this big (the mesh readers' own limit is far beyond what a plate holds).
inline constexpr size_t maxMeshBytes = size_t{2} << 30;

}  // namespace tarvo::layout
