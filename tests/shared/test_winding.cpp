// Winding and BoundingBox in double precision (kzcsg, kzbsp).
#define WSUITE(name) name
#include "winding_cases.h"
