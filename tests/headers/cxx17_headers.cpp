// Both public headers compile as C++17 with every warning an error.
#include "kora/core/kora.h"
#include "devutil/devutil.h"

static_assert(sizeof(KORA_IMG_SIZE) == 12, "three u32");

int main() { return even_up(1) == 2 ? 0 : 1; }
