/* libkora: the camera's AI analytics library.  This chief header declares
 * every exported record, code and function of the library. */
#ifndef KORA_CORE_KORA_H
#define KORA_CORE_KORA_H

#include "kora/core/kora_export.h"
#include "kora/core/records.h"
#include "kora/core/engine.h"
#include "kora/core/task.h"
#include "kora/core/helpers.h"
#include "kora/network/network.h"
#include "kora/network/post.h"
#include "kora/tasks/load.h"
#include "kora/tasks/od.h"
#include "kora/tasks/head.h"
#include "kora/tasks/fd_lm.h"
#include "kora/tasks/flm.h"
#include "kora/tasks/fr.h"
#include "kora/tasks/pc.h"
#include "kora/tasks/pr.h"
#include "kora/tasks/vtc.h"
#include "kora/image/image.h"
#include "kora/geometry/geometry.h"
#include "kora/quality/quality.h"

#endif
