// kora_model_pack [--kernels SET] [--models FOLDER] [DIR]: installs the
// reference models and their descriptors below the model root DIR
// (default: the setting KORA_MODEL_ROOT), at the device paths of libkora's
// network registry: the neural set when the model folder holds its model
// files (they are copied into the root), else the classical set.
// kora_model_pack --onnx MODEL.onnx --net ID [options] [DIR]: installs a
// model of the user's own as network ID (own_pack.h, docs/own_model.md).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <vector>

#include "analyze.h"
#include "own_pack.h"
#include "refkernels.h"

namespace {

void usage(FILE *to) {
    fprintf(to,
            "usage: kora_model_pack [--kernels neural|classical] [--models FOLDER] [DIR]\n"
            "Installs the reference models and descriptors below the model root DIR\n"
            "(default: KORA_MODEL_ROOT): the neural set when the model folder holds the\n"
            "neural model files (scripts/install-models.sh; FOLDER, else KORA_MODEL_CACHE,\n"
            "else ~/.cache/kora/models), which it places in DIR%s, else the\n"
            "classical set; --kernels chooses.  Says which set it installed.  Exit status\n"
            "0, 1 when writing fails or the neural models are missing, 2 for bad arguments\n"
            "or no model root.\n"
            "       kora_model_pack --onnx MODEL.onnx --net ID [options] [DIR]\n"
            "Installs a model of your own as network ID (kora_model_pack --onnx --help\n"
            "lists the options; docs/own_model.md).\n",
            REFK_PACK_MODEL_DIR);
}

// kora_model_pack --onnx ...: the user's own model.
int pack_own(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string &a : args)
        if (a == "--help") {
            fputs(refk::own_pack_usage(), stdout);
            return 0;
        }
    refk::OwnPackOptions o;
    std::string why;
    if (!refk::own_parse_options(args, o, why)) {
        fprintf(stderr, "kora_model_pack: %s (kora_model_pack --onnx --help lists the options)\n",
                why.c_str());
        return 2;
    }
    // Calibration pictures are read as kora_analyze reads its inputs: the
    // decoders' own warnings are not printed.
    o.read_picture = [](const std::string &path, cv::Mat &bgr, std::string &err) {
        std::vector<std::string> warnings;
        return analyze::read_picture(path, bgr, warnings, err);
    };
    std::vector<std::string> report;
    const int rc = refk::own_pack(o, report, why);
    if (rc != REFK_OK) {
        fprintf(stderr, "kora_model_pack: %s\n", why.c_str());
        return rc == REFK_ERR_ARG ? 2 : 1;
    }
    for (const std::string &line : report) printf("%s\n", line.c_str());
    return 0;
}

// Why the neural set cannot be packed from `folder` (named: it could be
// named at all), for a message.
std::string why_no_models(bool named, const char *folder, const char *missing) {
    struct stat st;
    if (!named) return "no model folder (HOME is not set)";
    if (stat(folder, &st) != 0) return std::string("there is no folder ") + folder;
    return std::string(folder) + " holds no " + (missing ? missing : "models");
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (!strcmp(argv[i], "--onnx") || !strncmp(argv[i], "--onnx=", 7))
            return pack_own(argc, argv);
    const char *root = nullptr, *models = nullptr, *kernels = nullptr;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            return 0;
        }
        if ((a == "--kernels" || a == "--models") && i + 1 < argc) {
            (a == "--kernels" ? kernels : models) = argv[++i];
        } else if (a[0] == '-' || root) {
            usage(stderr);
            return 2;
        } else {
            root = argv[i];
        }
    }
    if (kernels && strcmp(kernels, "neural") != 0 && strcmp(kernels, "classical") != 0) {
        fprintf(stderr, "kora_model_pack: --kernels takes neural or classical\n");
        return 2;
    }
    if (!root) root = getenv("KORA_MODEL_ROOT");
    if (!root || !*root) {
        fprintf(stderr, "kora_model_pack: no model root (give DIR or set KORA_MODEL_ROOT)\n");
        return 2;
    }
    char folder[4096] = "";
    const char *missing = nullptr;
    const bool named = refk_model_folder(models, folder, sizeof folder) == REFK_OK;
    const bool present = named && refk_models_present(folder, &missing) == REFK_OK;
    const bool neural = kernels ? !strcmp(kernels, "neural") : present;
    if (neural && !present) {
        fprintf(stderr,
                "kora_model_pack: the neural set needs its model files: %s "
                "(scripts/install-models.sh installs them)\n",
                why_no_models(named, folder, missing).c_str());
        return 1;
    }
    const int rc = refk_install_pack_set(root, neural ? REFK_SET_NEURAL : REFK_SET_CLASSICAL,
                                         neural ? folder : nullptr);
    if (rc != REFK_OK) {
        fprintf(stderr, "kora_model_pack: cannot write the models below %s\n", root);
        return 1;
    }
    if (neural)
        printf("neural reference pack installed below %s (the model files of %s placed in %s%s)\n",
               root, folder, root, REFK_PACK_MODEL_DIR);
    else if (kernels)
        printf("classical reference pack installed below %s\n", root);
    else
        printf(
            "classical reference pack installed below %s (no neural models: %s; "
            "scripts/install-models.sh installs them)\n",
            root, why_no_models(named, folder, missing).c_str());
    return 0;
}
