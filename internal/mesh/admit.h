// Reading a 3MF whose caller holds the whole build within a share of memory: it is
// told how many triangles the build makes before any of them is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// Read3MF that calls admit with the number of triangles the build items will hold,
// after the parts are read and before the items are made; an error from admit ends
// the reading with that error.
base::Result<std::vector<Item3MF>> Read3MFAdmitting(std::string_view bytes,
                                                    const std::function<base::Status(int64_t)>& admit);

// LoadNamed that calls admit with the number of triangles the mesh will hold before
// any of them is made (a 3MF's build with every instance, an OBJ's faces as fans);
// an STL, whose bytes hold its triangles already, is admitted once read. An error
// from admit ends the reading with that error.
base::Result<Mesh> LoadNamedAdmitting(std::string_view name, std::string_view bytes,
                                      const std::function<base::Status(int64_t)>& admit);

// Its steps for each format; a null admit admits everything.
base::Result<Mesh> load3MFJoined(std::string_view bytes, const std::function<base::Status(int64_t)>& admit);
base::Result<Mesh> loadOBJ(std::string_view bytes, const std::function<base::Status(int64_t)>& admit);

}  // namespace tarvo::mesh
