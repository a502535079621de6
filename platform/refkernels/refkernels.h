/* Reference compute kernels for the accelerator simulator, and the model
 * pack that uses them.
 *
 * Each kernel stands where one of the camera's networks would and writes
 * that network's exact output layout, quantised by the simulator to the
 * layer's fixed-point format, so that libkora decodes, filters, aligns,
 * grades and compares on a PC exactly as on the camera.  The kernels are
 * classical vision methods from well-kept libraries, not the camera's
 * networks: their answers show what the pipeline does with a detection, not
 * how well the camera's models detect.
 *
 *   network  device path                               kernel
 *   0        /etc/plugins/mot.bin                      YOLOV5 detector: OpenCV's HOG people
 *                                                      detector (model class 0, pedestrian)
 *                                                      and dlib's frontal face detector (model
 *                                                      class 1, face); the descriptor maps them
 *                                                      to class codes 0 and 2
 *   11       /etc/plugins/obj_detection_fd.bin         face detector with five landmarks: dlib's
 *                                                      detector and 68-point shape predictor, 50
 *                                                      records of 15 floats by descending score
 *   23       /etc/plugins/face_landmark.bin            98 landmark points (x, y normalised to the
 *                                                      crop) from the 68-point shape predictor;
 *                                                      points 96, 97, 54, 76 and 82 are the eye
 *                                                      centres, nose tip and mouth corners, the
 *                                                      others are placed on the 68-point contour
 *   26       /etc/plugins/face_recognition.bin         512-float face feature: rotation-invariant
 *                                                      uniform LBP histograms of the aligned face
 *                                                      on a 7 x 7 grid (square roots, less the
 *                                                      face's mean cell, unit length; floats
 *                                                      490..511 are 0)
 *   29       /etc/plugins/pedestrain_reid_attr.bin     1568 floats: YUV colour histograms of eight
 *                                                      horizontal body stripes as the 512-float
 *                                                      re-identification feature (floats 39..550);
 *                                                      truncation score (float 37) and attributes 0
 *   21       /etc/plugins/fcls.bin                     fixed answer {0, 1}: every face is frontal
 *   25       /etc/plugins/fas.bin                      fixed answer {0, 1, 0}: every face is live
 *
 * Networks with no classical stand-in (the anti-spoof and face classifier
 * networks above, person attributes, vehicle attributes, the pedestrian
 * filter) either give the fixed answer listed or are not in the pack.
 *
 * The kernels run on the thread that runs the network (the engine's
 * worker), with the simulator's lock held; the direct calls below take a
 * lock of their own and may be called from any thread. */
#ifndef PLATFORM_REFKERNELS_REFKERNELS_H
#define PLATFORM_REFKERNELS_REFKERNELS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Network ids of the pack. */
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

/* Model classes of the detector (network 0) and the class codes its
 * descriptor maps them to. */
#define REFK_CLASS_PERSON 0
#define REFK_CLASS_FACE 1

/* Similarity (kora_cmp_face_feature) at and above which two reference face
 * features are taken to show the same person.  The reference descriptor is
 * far weaker than a trained network: it tells a face from another under the
 * same light and pose, no more. */
#define REFK_FACE_MATCH 0.6f

/* Where the 68-point shape predictor of Debian's libdlib-data lies. */
#define REFK_SHAPE_PREDICTOR_DEFAULT "/usr/share/dlib/shape_predictor_68_face_landmarks.dat"

/* Codes. */
#define REFK_OK 0
#define REFK_ERR_ARG (-1)
#define REFK_ERR_DATA (-2)   /* the shape predictor could not be read */
#define REFK_ERR_PACK (-3)   /* a model or descriptor could not be written */

/* Loads the shape predictor (null: the setting KORA_SHAPE_PREDICTOR, else
 * REFK_SHAPE_PREDICTOR_DEFAULT) and registers every kernel of the pack with
 * the simulator.  Call before the networks are loaded; a second call only
 * registers again.  REFK_OK or REFK_ERR_DATA. */
int refk_init(const char *shape_predictor);

/* Removes the kernels and frees the shape predictor. */
void refk_shutdown(void);

/* Writes every model of the pack and its descriptor below `root` (null:
 * KORA_MODEL_ROOT), through the simulator's model writer.  REFK_OK,
 * REFK_ERR_ARG (no root) or REFK_ERR_PACK. */
int refk_install_pack(const char *root);

/* One detection in pixels of the image it was found in. */
typedef struct REFK_DET {
    float x0, y0, x1, y1;
    float score;         /* 0..1 */
    int32_t cls;         /* REFK_CLASS_* */
    float points[5][2];  /* faces: eye left, eye right, nose tip, mouth corners (image left first) */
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

#ifdef __cplusplus
}
#endif

#endif
