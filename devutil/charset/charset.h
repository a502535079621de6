/* UTF-8, UCS-2 and GB2312 conversion.
 *
 * UCS-2 strings are 16-bit units stored low byte first and ended by a 0x0000
 * unit; 0xFFFF marks a character that could not be decoded.  GB2312 text is
 * in its EUC-CN byte form: ASCII below 0x80, every other character a pair
 * (row 0xA1..0xF7, cell 0xA1..0xFE); a character without a GB2312 code is
 * written as FF FF.  Only the Basic Multilingual Plane is handled: 4-byte
 * UTF-8 sequences decode to 0xFFFF.
 *
 * Lengths are in bytes; counts of bytes written include the terminator.
 * Functions that do not say they check for NULL need valid pointers.  No
 * function allocates memory or keeps state; all may be called from any
 * thread. */
#ifndef DEVUTIL_CHARSET_CHARSET_H
#define DEVUTIL_CHARSET_CHARSET_H

#include <stdint.h>

#include "devutil/devutil_export.h"

DEVUTIL_EXTERN_C_BEGIN

/* The UCS-2 code of every GB2312 character in GB2312 order: row by row from
 * 0xA1 to 0xF7 and within a row by cell, unassigned cells skipped. */
DEVUTIL_API extern const uint16_t gUCS2Table[7445];

/* For row 0xA1 + k: the indices in gUCS2Table of the row's first and last
 * character, both -1 for the rows 0xAA..0xAF, which have none. */
DEVUTIL_API extern const int16_t gSectionTable[87][2];

/* Number of whole UTF-8 characters in the NUL-terminated str, after a
 * leading byte order mark; counting stops at a byte that cannot start a
 * character or at a character cut short by the end.  0 for NULL. */
DEVUTIL_API int charsetUTF8StringLen(const char *str);

/* Decodes the character at src (NUL-terminated) into one UCS-2 unit in
 * out[0] (low byte) and out[1]; 0xFFFF when it cannot be decoded.  Returns
 * the bytes consumed, 1..4, never stepping over a NUL. */
DEVUTIL_API int charsetUTF8ToUCS2(uint8_t out[2], const char *src);

/* Encodes code as UTF-8 at out (room for 3 bytes, no NUL written); returns
 * the bytes written, 1..3. */
DEVUTIL_API int charsetUCS2ToUTF8(char *out, uint16_t code);

/* Converts up to src_len bytes of UTF-8 at src (stopping at a NUL) to UCS-2
 * in out, whose size out_len is rounded down to even.  A leading byte order
 * mark is skipped; undecodable characters become 0xFFFF, except one that
 * runs into the end of the text (a truncated one), which is dropped; a real
 * U+FFFF (EF BF BF) is kept.  Returns the bytes
 * written with the 2-byte terminator, 0 when out_len is below 2. */
DEVUTIL_API int charsetUTF8ToUCS2String(uint8_t *out, int out_len, const char *src, int src_len);

/* Converts UCS-2 at src (up to a 0x0000 unit or src_bytes bytes) to UTF-8 in
 * out (out_len bytes), stopping before a character that would leave no room
 * for the NUL.  Returns the bytes written with the NUL; 0 when out_len is
 * below 1. */
DEVUTIL_API int charsetUCS2ToUTF8String(char *out, int out_len, const uint8_t *src, int src_bytes);

/* Length (1, 2 or 3) of the valid, shortest-form UTF-8 character at p, or 0;
 * following is the number of bytes readable after p[0] (0 or less: 0).
 * 0x7F, 4-byte and overlong sequences give 0. */
DEVUTIL_API int isUTF8Byte(const char *p, int following);

/* 1 when the len bytes at p look like UTF-8 (a byte order mark, or more
 * than a quarter of the bytes in valid characters; plain ASCII counts),
 * else 0. */
DEVUTIL_API int isUTF8Bytes(const char *p, int len);

/* 2 when p[0], p[1] form a pair in the GB2312 row and cell ranges (rows
 * 0xA1..0xA9 and 0xB0..0xF7), else 0; following as for isUTF8Byte. */
DEVUTIL_API int isGB2312Byte(const char *p, int following);

/* 1 when the len bytes at p look like GB2312: at least one pair, no byte
 * order mark and no valid 3-byte UTF-8 character; else 0. */
DEVUTIL_API int isGB2312Bytes(const char *p, int len);

/* Converts up to src_len bytes of GB2312 at src (stopping at a NUL) to UCS-2
 * in out (out_len bytes).  A pair that is not a GB2312 character gives one
 * 0xFFFF unit and only its first byte is skipped; a lead byte cut off by
 * the end of the text ends the conversion.  Returns the bytes written with
 * the 2-byte terminator; 0 for a NULL pointer, src_len of 0 or less, or
 * out_len below 2.  Checks its pointers. */
DEVUTIL_API int charsetGB2312ToUCS2String(uint8_t *out, int out_len, const char *src, int src_len);

/* The cell byte of the character at gUCS2Table[index], which lies in row
 * 0xA1 + section_id.  For a section_id outside 0..86 prints a message and
 * returns 0xFF. */
DEVUTIL_API uint8_t getGB2312SpecialSymbolLocation(int section_id, int index);

/* Converts the UCS-2 string at src (ended by a 0x0000 unit) to GB2312 in
 * out (out_len bytes); a character without a GB2312 code becomes FF FF.
 * Stops before a byte or pair that would leave no room for the NUL.
 * Returns the bytes written with the NUL; 0 for a NULL pointer or out_len
 * below 2.  Checks its pointers. */
DEVUTIL_API int charsetUCS2ToGB2312String(char *out, int out_len, const uint8_t *src);

/* UTF-8 to GB2312 through a 256-byte UCS-2 buffer, so at most 127
 * characters of src are converted.  Results as charsetUCS2ToGB2312String;
 * 0 when nothing could be converted. */
DEVUTIL_API int charsetUTF8ToGB2312String(char *out, int out_len, const char *src, int src_len);

/* GB2312 to UTF-8 through a 256-byte UCS-2 buffer (at most 127 characters).
 * Results as charsetUCS2ToUTF8String; 0 when nothing could be converted. */
DEVUTIL_API int charsetGB2312ToUTF8String(char *out, int out_len, const char *src, int src_len);

DEVUTIL_EXTERN_C_END

#endif
