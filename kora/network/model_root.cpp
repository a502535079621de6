// Device paths below KORA_MODEL_ROOT.
#include "kora/network/model_root.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns device paths into paths on the machine the program runs on and opens files through them;
// kora_fopen_device and KoraHostNote both build theirs with kora_host_path, so messages name the
// file that was tried.
bool kora_host_path(const char *device_path, char *out, size_t cap) {
    const char *root = getenv("KORA_MODEL_ROOT");
    if (!root) root = "";
    size_t rl = strlen(root);
    // "/a/" and "/a" name the same root; keep exactly one separator.
    while (rl > 0 && root[rl - 1] == '/') rl--;
    size_t pl = strlen(device_path);
    // The 1 is for the terminator: root /srv/m/ and device path /etc/a.bin become the 16
    // characters /srv/m/etc/a.bin and need 17 bytes.
    if (rl + pl + 1 > cap) return false;
    memcpy(out, root, rl);
    memcpy(out + rl, device_path, pl + 1);
    return true;
}

FILE *kora_fopen_device(const char *device_path, const char *mode) {
    char host[PATH_MAX];
    if (!kora_host_path(device_path, host, sizeof host)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return fopen(host, mode);
}

KoraHostNote::KoraHostNote(const char *device_path) {
    text_[0] = '\0';
    char host[PATH_MAX];
    if (!device_path || !kora_host_path(device_path, host, sizeof host) ||
        strcmp(host, device_path) == 0)
        return;
    snprintf(text_, sizeof text_, " (on this machine: %s)", host);
}
