/* Internal logging of libkora.  Every failure is logged before it is
 * returned, through msg_debug, with the logging function's name and line.
 * The text is wrapped as ESC[0;43m[libkora]ESC[0m ESC[1;<colour>m text ESC[0m,
 * colour 31 for errors, 33 for warnings and 36 for info. */
#ifndef KORA_CORE_LOG_H
#define KORA_CORE_LOG_H

#include "tessa.h"

#define KORA_LOG_ERROR 3
#define KORA_LOG_WARN 2
#define KORA_LOG_INFO 1

#define KORA_LOG_WRAP(colour, fmt) "\033[0;43m[libkora]\033[0m \033[1;" colour "m" fmt "\033[0m"

/* Log under an explicit function tag and colour. */
#define KORA_LOG_AS(level, colour, tag, fmt, ...) \
    msg_debug((level), (tag), __LINE__, KORA_LOG_WRAP(colour, fmt), ##__VA_ARGS__)

#define KORA_LOGE(fmt, ...) KORA_LOG_AS(KORA_LOG_ERROR, "31", __func__, fmt, ##__VA_ARGS__)
#define KORA_LOGW(fmt, ...) KORA_LOG_AS(KORA_LOG_WARN, "33", __func__, fmt, ##__VA_ARGS__)
#define KORA_LOGI(fmt, ...) KORA_LOG_AS(KORA_LOG_INFO, "36", __func__, fmt, ##__VA_ARGS__)

/* The same under another function's tag, for the few messages that log
 * under a name other than their own function's. */
#define KORA_LOGE_TAG(tag, fmt, ...) KORA_LOG_AS(KORA_LOG_ERROR, "31", tag, fmt, ##__VA_ARGS__)
#define KORA_LOGW_TAG(tag, fmt, ...) KORA_LOG_AS(KORA_LOG_WARN, "33", tag, fmt, ##__VA_ARGS__)
#define KORA_LOGI_TAG(tag, fmt, ...) KORA_LOG_AS(KORA_LOG_INFO, "36", tag, fmt, ##__VA_ARGS__)

#endif
