/* Reference compute kernels for the accelerator simulator, and the model
 * packs that use them.
 *
 * Each kernel stands where one of the camera's networks would and writes
 * that network's exact output layout, quantised by the simulator to the
 * layer's fixed-point format, so that libkora decodes, filters, aligns,
 * grades and compares on a PC exactly as on the camera.  Two sets: the
 * neural kernels run open models with OpenCV's DNN module (model files in a
 * model folder, below), the classical kernels classical vision methods.
 * Neither is the camera's networks: their answers show what the pipeline
 * does with a detection, not how well the camera's models detect.
 *
 * The ids and device paths are those of libkora's network table
 * (kora/network/net_table.h): the pack writes each model at the table's
 * path, and pack.cpp stops the build when a REFK_NET_* id below leaves it.
 *
 *   network  device path                          neural kernel              classical kernel
 *   0        /etc/plugins/mot.bin                 YOLOV5 detector, model classes 0 person, 1 face,
 *                                                 2 car, 3 bus, 4 truck (class map: codes 0, 2, 1,
 * 1, 1) NanoDet-m (COCO person,    OpenCV's HOG people car, bus, truck) and       detector and
 * dlib's BlazeFace                  frontal face detector (classes 0 and 1 only) 11
 * /etc/plugins/obj_detection_fd.bin    face detector with five landmarks: 50 records of 15 floats
 * by descending score BlazeFace boxes, points    dlib's detector and from Face Mesh 68-point shape
 * predictor 23       /etc/plugins/face_landmark.bin       98 landmark points (x, y normalised to
 * the crop); points 96, 97, 54, 76 and 82 are the eye centres, nose tip and mouth corners from Face
 * Mesh's 468       from the 68-point points                     shape predictor 26
 * /etc/plugins/face_recognition.bin    512-float face feature FaceRes's 1024-float       LBP
 * histograms of the embedding, pairs summed,   aligned face (floats less its mean 490..511 are 0)
 *   29       /etc/plugins/pedestrain_reid_attr.bin 1568 floats, both sets: YUV colour histograms of
 *                                                 eight body stripes as the 512-float feature
 * (floats 39..550); truncation score (float 37) and attributes 0 21       /etc/plugins/fcls.bin
 * fixed answer {0, 1}: every face is frontal 25       /etc/plugins/fas.bin                 fixed
 * answer {0, 1, 0}: every face is live
 *
 * Networks without an open model (the anti-spoof and face classifier
 * networks above, person attributes, vehicle attributes, the pedestrian
 * filter) give the fixed answer listed or are not in either pack.
 *
 * The kernels run on the thread that runs the network (the engine's
 * worker), with the simulator's lock held; the direct calls below take a
 * lock of their own and may be called from any thread. */
#ifndef PLATFORM_REFKERNELS_REFKERNELS_H
#define PLATFORM_REFKERNELS_REFKERNELS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Network ids of the pack: kora::net::kMot, kFaceClass, kFaceDetection,
 * kFaceLandmark, kAntiSpoof, kFaceRecognition and kPersonReid (asserted in
 * pack.cpp; this header stays C). */
#define REFK_NET_DETECTOR 0
#define REFK_NET_FCLS 21
#define REFK_NET_FACE_LM 11
#define REFK_NET_LANDMARK 23
#define REFK_NET_FAS 25
#define REFK_NET_FACE_REC 26
#define REFK_NET_REID 29

/* Input geometry of the detectors (networks 0 and 11): a 16:9 frame. */
#define REFK_DET_WIDTH 1280
#define REFK_DET_HEIGHT 720

/* Model classes of the detector (network 0); its descriptor maps them to
 * the class codes 0 (person), 2 (face) and 1 (vehicle).  The classical set
 * has the first two only. */
#define REFK_CLASS_PERSON 0
#define REFK_CLASS_FACE 1
#define REFK_CLASS_CAR 2
#define REFK_CLASS_BUS 3
#define REFK_CLASS_TRUCK 4

/* Kernel sets. */
#define REFK_SET_CLASSICAL 0
#define REFK_SET_NEURAL 1

/* Similarity (kora_cmp_face_feature) at and above which two reference face
 * features are taken to show the same person.  The reference descriptor is
 * far weaker than a trained network: it tells a face from another under the
 * same light and pose, no more. */
#define REFK_FACE_MATCH 0.6f
/* The same for the neural set's features, chosen from the measured scores
 * (docs/analyze.md): the same face mirrored, rescaled and shifted 0.79 and
 * more, different people 0.20 and less. */
#define REFK_NEURAL_FACE_MATCH 0.5f

/* The lowest score worth reporting from the neural set's detectors, chosen
 * from the measured scores (docs/analyze.md): NanoDet scored the people of
 * the Debian photographs 0.51 and more, its false persons 0.41 and less. */
#define REFK_NEURAL_SCORE 0.45f

/* Where the 68-point shape predictor of Debian's libdlib-data lies. */
#define REFK_SHAPE_PREDICTOR_DEFAULT "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"

/* Codes. */
#define REFK_OK 0
#define REFK_ERR_ARG (-1)
#define REFK_ERR_DATA (-2)   /* the shape predictor could not be read */
#define REFK_ERR_PACK (-3)   /* a model or descriptor could not be written */
#define REFK_ERR_MODELS (-4) /* a neural model file is missing or OpenCV cannot read it */

/* Loads the shape predictor (null: the setting KORA_SHAPE_PREDICTOR, else
 * REFK_SHAPE_PREDICTOR_DEFAULT) and registers every kernel of the pack with
 * the simulator.  Call before the networks are loaded; a second call only
 * registers again.  REFK_OK or REFK_ERR_DATA. */
int refk_init(const char *shape_predictor);

/* Removes the kernels of both sets and frees the shape predictor. */
void refk_shutdown(void);

/* Writes every model of the classical pack and its descriptor below `root`
 * (null: KORA_MODEL_ROOT), through the simulator's model writer.  REFK_OK,
 * REFK_ERR_ARG (no root) or REFK_ERR_PACK. */
int refk_install_pack(const char *root);

/* ---- The neural set ---------------------------------------------------- */

/* The model folder: `dir` when not null or empty, else the setting
 * KORA_MODEL_CACHE, else $XDG_CACHE_HOME/kora/models, else
 * $HOME/.cache/kora/models (scripts/install-models.sh fills it).  REFK_OK,
 * or REFK_ERR_ARG when none can be named or `cap` is too small. */
int refk_model_folder(const char *dir, char *out, size_t cap);

/* The file names of the neural models, k = 0, 1, ...; null past the last. */
const char *refk_model_file(int k);

/* REFK_OK when `folder` holds every neural model file, else REFK_ERR_MODELS
 * with the first missing name in `*missing` (when not null). */
int refk_models_present(const char *folder, const char **missing);

/* Reads the neural models of `folder` with OpenCV's DNN module (once per
 * process: a later call with another folder is refused) and registers the
 * neural kernels and the stand-ins the neural pack keeps (29).  REFK_OK, or
 * REFK_ERR_MODELS with the reason in `why` (when not null). */
int refk_neural_init(const char *folder, char *why, size_t cap);

/* Where a model root keeps the neural pack's model files: ROOT followed by
 * this path.  A pack copies them there, so that the root holds all it needs. */
#define REFK_PACK_MODEL_DIR "/etc/plugins/onnx"

/* Writes the pack of `set` below `root` (null: KORA_MODEL_ROOT): the
 * models and descriptors at the registry's device paths and, for the
 * neural set, the model files of `folder` (null: refk_model_folder's
 * default) into REFK_PACK_MODEL_DIR below the root (hard links where the
 * file system allows, else copies).  REFK_OK, REFK_ERR_ARG (no root, or an
 * unknown set), REFK_ERR_MODELS (a model file missing) or REFK_ERR_PACK. */
int refk_install_pack_set(const char *root, int set, const char *folder);

/* The set of the pack installed below `root` (its detector model names the
 * kernel), or REFK_ERR_PACK when there is none or it is of neither set. */
int refk_pack_set(const char *root);

/* One detection in pixels of the image it was found in. */
typedef struct REFK_DET {
    float x0, y0, x1, y1;
    float score;        /* 0..1 */
    int32_t cls;        /* REFK_CLASS_* */
    float points[5][2]; /* faces: eye left, eye right, nose tip, mouth corners (image left first) */
} REFK_DET;

/* What refk_detect looks for. */
#define REFK_DETECT_PEOPLE 0x1
#define REFK_DETECT_FACES 0x2

/* The reference detectors called alone on an 8-bit luma plane: with both
 * flags, what the detector kernel (network 0) finds on its input; with
 * REFK_DETECT_FACES alone, what the face detector kernel (network 11)
 * finds.  People first, then faces, each group by descending score.
 * Returns the number written (at most `cap`), or REFK_ERR_ARG /
 * REFK_ERR_DATA (refk_init not called). */
int refk_detect(const uint8_t *luma, uint32_t width, uint32_t height, uint32_t stride, int flags,
                REFK_DET *out, int cap);

/* The neural networks called alone on an NV12 frame (rows `stride` apart,
 * chroma after `height` rows): with both flags, what the detector kernel
 * (network 0) finds on its input (persons and vehicles of NanoDet, then
 * BlazeFace's faces, without points); with REFK_DETECT_FACES alone, what
 * the face detector kernel (network 11) finds (faces with Face Mesh's five
 * points).  Each group by descending score.  Returns the number written
 * (at most `cap`), or REFK_ERR_ARG / REFK_ERR_MODELS (refk_neural_init not
 * called). */
int refk_neural_detect(const uint8_t *nv12, uint32_t width, uint32_t height, uint32_t stride,
                       int flags, REFK_DET *out, int cap);

#ifdef __cplusplus
}
#endif

#endif
