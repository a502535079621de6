// The task families' part of the engine's context (see state.h).
#include "kora/tasks/state.h"

#include <stdlib.h>

namespace kora {

uint8_t *scratch_get(Scratch &s, size_t need) {
    if (s.data && s.size >= need) return s.data;
    free(s.data);
    s.data = (uint8_t *)calloc(1, need ? need : 1);
    s.size = s.data ? need : 0;
    return s.data;
}

void scratch_release(Scratch &s) {
    free(s.data);
    s = Scratch{};
}

void undistort_release(UndistortTable &t) {
    free(t.map);
    t = UndistortTable{};
}

bool holds_nothing(const TaskState &s) {
    return !s.od_out && !s.od_undistort.map && !s.od_roi.data && !s.od_ped.data && !s.fd_lm_out &&
           !s.flm_out && !s.flm_turn.data && !s.fr_inited && !s.fr_canvas.data;
}

}  // namespace kora
