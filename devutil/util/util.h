/* Small utilities: settings slots, clocks, checksums, text helpers.
 *
 * Every function stands alone and allocates nothing.  The settings slots are
 * single aligned words read and written without locks: a reader sees either
 * the old or the new value. */
#ifndef DEVUTIL_UTIL_UTIL_H
#define DEVUTIL_UTIL_UTIL_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* Settings shared by the camera's services.  The library only stores and
 * returns them; their meaning belongs to the callers. */
DEVUTIL_API extern void *g_msg_sync_handler_cb;  /* initially NULL */
DEVUTIL_API extern int g_max_framerate;          /* initially 30 */
DEVUTIL_API extern int g_rtsp_client_stream_num; /* initially 0 */
DEVUTIL_API extern int g_rtsp_client_ip_num;     /* initially 0 */

/* Stores the handler that the message-sync service registers.  It is kept
 * untyped: cast it back to the caller's own function type. */
DEVUTIL_API void set_msg_sync_handler_cb(void *cb);
DEVUTIL_API void *get_msg_sync_handler_cb(void);

/* The frame-rate ceiling; set_max_framerate returns 0. */
DEVUTIL_API int set_max_framerate(int framerate);
DEVUTIL_API int get_max_framerate(void);

/* The number of RTSP client streams and of client addresses, stored as a
 * pair. */
DEVUTIL_API void set_rtsp_client_stream_info(int stream_num, int ip_num);
DEVUTIL_API int get_rtsp_client_stream_num(void);
DEVUTIL_API int get_rtsp_client_ip_num(void);

/* Seconds since boot (the uptime of sysinfo); -1 when it cannot be read. */
DEVUTIL_API long get_sys_uptime(void);

/* Microseconds of CLOCK_MONOTONIC: never steps when the wall clock is set,
 * so it is the clock for time-outs and timers. */
DEVUTIL_API int64_t ovra_get_us(void);

/* Wall-clock milliseconds since the epoch (gettimeofday); -1 on failure. */
DEVUTIL_API int64_t get_millisecond_time(void);

/* Internet checksum (RFC 1071) of len bytes, summed as 16-bit words in host
 * byte order; an odd last byte counts as its value 0..255.  The one's
 * complement of the folded sum: 0xFFFF for no bytes. */
DEVUTIL_API uint16_t checksum(const void *data, unsigned len);

/* Byte-wise tables of the reflected polynomial 0xA001 (CRC-16/ARC) and of
 * the polynomial 0x31 processed most significant bit first (CRC-8). */
DEVUTIL_API extern const uint16_t g_crc16_table[256];
DEVUTIL_API extern const uint8_t g_crc8_table[256];

/* CRC-16/ARC (initial 0, reflected, no final XOR): "123456789" gives 0xBB3D.
 * 0 for NULL data or len <= 0. */
DEVUTIL_API uint16_t crc16(const uint8_t *data, int len);

/* CRC-16/ARC of data followed by data2, as if they were one buffer; 0 when
 * either buffer is NULL or empty. */
DEVUTIL_API uint16_t crc16_second(const uint8_t *data, int len, const uint8_t *data2, int len2);

/* CRC-8 of polynomial 0x31, initial 0, no reflection, no final XOR:
 * "123456789" gives 0xA2.  0 for NULL data or len <= 0. */
DEVUTIL_API uint8_t crc8(const uint8_t *data, int len);

/* Parses six bytes of two hex digits each, every byte optionally preceded by
 * one '-': "00-1A-2b-3C-4d-5E" and "001A2B3C4D5E" both parse, colons do
 * not.  Text after the sixth byte is ignored.  0 when six bytes were parsed;
 * -1 at the first character that is not a hex digit where one is needed
 * (the bytes stored until then stay) or for NULL pointers. */
DEVUTIL_API int mac_to_hex(const char *text, uint8_t mac[6]);

/* Formats mac as "XX-XX-XX-XX-XX-XX" in upper case (17 characters and a
 * NUL).  -1 for NULL pointers or size below 18, else 0. */
DEVUTIL_API int hex_to_mac(char *buf, int size, const uint8_t mac[6]);

/* Writes n bytes as 2n upper-case hex digits and a NUL.  -1 for NULL
 * pointers, a negative n or dst_len below 2n + 1, else 0. */
DEVUTIL_API int bytes_to_hex_str(const uint8_t *bytes, int n, char *dst, unsigned dst_len);

/* Reads 2n hex digits (either case) into n bytes; out is zeroed first.  -1
 * for NULL pointers, a negative n, text shorter than 2n or a non-hex digit
 * (the bytes before it stay), else 0. */
DEVUTIL_API int hex_str_to_bytes(uint8_t *out, const char *text, int n);

/* Shortens str in place to at most max_len bytes without splitting a UTF-8
 * character: the cut moves back over up to six continuation bytes to the
 * start of the character.  When no character start is found there (six
 * continuation bytes, or a byte 0xFE or 0xFF) the string is cut at max_len.
 * Returns the new length; a string no longer than max_len is left alone. */
DEVUTIL_API unsigned utf8_truncate(char *str, unsigned max_len);

/* 64-bit host to network byte order and back. */
DEVUTIL_API uint64_t htonll(uint64_t v);
DEVUTIL_API uint64_t ntohll(uint64_t v);

/* Runs command with "/bin/sh -c" and waits for it to end, like system():
 * SIGCHLD is blocked and SIGINT and SIGQUIT are ignored while it runs (these
 * are process-wide dispositions), and the child gets neither them nor any
 * descriptor above 2.  0 once the command has finished, whatever its exit
 * status; -1 for a NULL command or when no process could be started. */
DEVUTIL_API int ovra_system(const char *command);

DEVUTIL_EXTERN_C_END

#endif
