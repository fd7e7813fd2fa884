// Winding and BoundingBox in single precision (kzvis, kzrad, lumpex): the
// same cases as the double build.
#define WSUITE(name) Float##name
#include "../shared/winding_cases.h"
