// Compiles the umbrella header once inside the library.
#include "devutil/devutil.h"
