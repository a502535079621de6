// The platform interfaces that the network runtime calls: accelerator,
// common memory and tensor converters.  Internal to libkora.
#ifndef KORA_NETWORK_PLATFORM_H
#define KORA_NETWORK_PLATFORM_H

#include "hd_common_mem.h"
#include "npu_convert.h"
#include "vendor_ai.h"

#endif
