/* The platform headers compile as C11 too. */
#include "npusim.h"

int npusim_c11_record_sizes(void) {
    return (int)(sizeof(VENDOR_AI_BUF) + sizeof(VENDOR_AI_NET_INFO));
}
