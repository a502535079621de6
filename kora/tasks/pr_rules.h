// The re-identification task's two rules on a person record: the feature
// normalisation and the truncation test.  Internal.
#ifndef KORA_TASKS_PR_RULES_H
#define KORA_TASKS_PR_RULES_H

#include <math.h>

#include "kora/tasks/pr.h"

// Scales floats 39..550 of a record to unit length: the sum of squares in
// index order in single precision, its square root in single precision,
// and the factor 1 / (root + 0.000001) in double precision rounded to
// single.  A zero feature stays zero.
inline void pr_normalise(float *record) {
    float *f = record + KORA_PR_FEATURE_INDEX;
    float sum = 0.f;
    for (int i = 0; i < KORA_PR_FEATURE_NUM; i++) sum += f[i] * f[i];
    const float root = sqrtf(sum);
    const float factor = (float)(1.0 / ((double)root + 0.000001));
    for (int i = 0; i < KORA_PR_FEATURE_NUM; i++) f[i] *= factor;
}

// A person is truncated when its score, widened to double, is above 0.3:
// the float nearest 0.3 (0.300000012) is, the next one below is not.
inline bool pr_truncated(float score) { return (double)score > 0.3; }

#endif
