/* Both public headers compile as C11 with every warning an error; the program
 * also checks the shared records as a C caller sees them. */
#include "kora/core/kora.h"
#include "devutil/devutil.h"

#include <stdio.h>

int main(void) {
    KORA_BUFFER buf = {0};
    KORA_IMAGE img = {0};
    KORA_IMG_SIZE geo = {640, 640, 360};
    int bad = 0;
    if (even_up(7) != 8 || even_up(8) != 8 || even_up(0) != 0) bad |= 1;
    if (sizeof buf != 24 || _Alignof(KORA_BUFFER) != 8) bad |= 2;
    img.stride = geo.stride;
    img.width = geo.width;
    img.height = geo.height;
    if (img.stride != 640 || img.height != 360) bad |= 4;
    if (sizeof(KORA_OBJECT) != 28 || sizeof(KORA_POINT_U16) * 5 != 20) bad |= 8;
    /* The list walks expand in C too. */
    struct {
        int id;
        struct list_head link;
    } a = {1, {0, 0}}, b = {2, {0, 0}}, *pos, *n;
    struct list_head head = LIST_HEAD_INIT(head);
    int sum = 0;
    list_add_tail(&a.link, &head);
    list_add_tail(&b.link, &head);
    list_for_each_entry (pos, &head, link) sum = sum * 10 + pos->id;
    list_for_each_entry_safe (pos, n, &head, link) list_del(&pos->link);
    if (sum != 12 || !list_empty(&head)) bad |= 16;
    if (bad) printf("record check failed: %#x\n", bad);
    return bad;
}
