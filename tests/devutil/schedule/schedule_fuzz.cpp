// The schedule parser on arbitrary text: the input, repeated to fill the
// seven day slots with no terminator anywhere unless the input has one,
// is read within its bytes only.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "devutil/schedule/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<char> text(ARMING_SCHEDULE_TEXT_BYTES);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(data[i % size]);
    ARMING_SCHEDULE s;
    if (transform_arming_schedule(text.data(), &s) == 0) {
        int remain;
        check_arming_schedule(&s);
        check_arming_schedule_remain(&s, &remain);
        for (const auto &day : s.days)
            for (const auto &p : day)
                if (p.start_min < -99 * 60 - 99 || p.start_min > 99 * 60 + 99) abort();
    }
    return 0;
}
