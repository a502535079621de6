/* libdevutil: the camera's device utility library.  This umbrella header
 * declares every exported record, code, variable and function. */
#ifndef DEVUTIL_DEVUTIL_H
#define DEVUTIL_DEVUTIL_H

#include "devutil/devutil_export.h"
#include "devutil/util/list.h"
#include "devutil/util/util.h"
#include "devutil/util/clock.h"
#include "devutil/net/sock.h"
#include "devutil/net/arp.h"
#include "devutil/net/event_loop.h"
#include "devutil/net/dns.h"
#include "devutil/charset/charset.h"
#include "devutil/schedule/schedule.h"
#include "devutil/schedule/region.h"
#include "devutil/audio/g711.h"
#include "devutil/audio/audio_file.h"
#include "devutil/buffers/ring_buffer.h"
#include "devutil/buffers/fbgb.h"

#endif
