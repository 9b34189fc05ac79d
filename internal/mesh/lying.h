// The faces a part can lie on.
#pragma once

#include "internal/mesh/mesh.h"

namespace tarvo::mesh {

// The shortest turn bringing direction from onto direction to: the identity when they
// agree, a half turn when they are opposite.
Quat Turn(Vec3 from, Vec3 to);

}  // namespace tarvo::mesh
