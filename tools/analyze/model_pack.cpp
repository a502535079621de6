// kora_model_pack [DIR]: installs the reference models and their
// descriptors below the model root DIR (default: the setting
// KORA_MODEL_ROOT), at the device paths of libkora's network registry.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "refkernels.h"

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && (!strcmp(argv[1], "--help") || argv[1][0] == '-'))) {
        fprintf(argc == 2 && !strcmp(argv[1], "--help") ? stdout : stderr,
                "usage: kora_model_pack [DIR]\n"
                "Installs the reference models and descriptors below the model root DIR\n"
                "(default: KORA_MODEL_ROOT).  Exit status 0, 1 when writing fails, 2 for bad\n"
                "arguments or no model root.\n");
        return argc == 2 && !strcmp(argv[1], "--help") ? 0 : 2;
    }
    const int rc = refk_install_pack(argc == 2 ? argv[1] : nullptr);
    if (rc == REFK_ERR_ARG) {
        fprintf(stderr, "kora_model_pack: no model root (give DIR or set KORA_MODEL_ROOT)\n");
        return 2;
    }
    if (rc != REFK_OK) {
        fprintf(stderr, "kora_model_pack: cannot write the models\n");
        return 1;
    }
    printf("reference models installed below %s\n", argc == 2 ? argv[1] : getenv("KORA_MODEL_ROOT"));
    return 0;
}
