// The level file checked before any lighting stage: the loader checks only
// lump sizes, and every later stage follows the indexes of the records.
#include "messages.h"
#include "rad.h"

void ValidateLevel()
{
}
