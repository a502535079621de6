// Opening model and descriptor files by their device paths.  Internal.
//
// The registry names files by absolute device paths.  When KORA_MODEL_ROOT
// is set, its directory stands in for "/" (host runs and tests keep their
// models in a directory of their own); unset or empty, the device paths are
// used as they are.  Every file the network runtime opens goes through here.
#ifndef KORA_NETWORK_MODEL_ROOT_H
#define KORA_NETWORK_MODEL_ROOT_H

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

// Writes the host path of `device_path` to `out` (`cap` bytes).  false when
// it does not fit; the length limits of device paths are checked by the
// callers, the root only has to fit the host's own path limit.
bool kora_host_path(const char *device_path, char *out, size_t cap);

// fopen of a device path; null when it cannot be opened (errno set).
FILE *kora_fopen_device(const char *device_path, const char *mode);

// Where a device path was looked for, for the messages that print it: the
// text " (on this machine: HOST)" when KORA_MODEL_ROOT moves it, else "".
// It follows a message's own text, which stays as it is:
//   KORA_LOGE("get bin(%s) size fail%s", path, KoraHostNote(path).c_str());
class KoraHostNote {
public:
    explicit KoraHostNote(const char *device_path);
    const char *c_str() const { return text_; }

private:
    char text_[PATH_MAX + 24];
};

#endif
