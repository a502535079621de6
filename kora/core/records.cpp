// The shared records are plain data; their layout checks live in the header
// and are compiled here once, in the bottom layer of the library.
#include "kora/core/records.h"
