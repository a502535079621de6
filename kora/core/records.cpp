// The shared records are plain data; their layout checks live in the header
// and are compiled here once for the library itself.
#include "kora/core/kora.h"
