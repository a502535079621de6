// Fitting a caller's frame to a network's input (see frame_fit.h).
#include "kora/tasks/frame_fit.h"

#include <stdlib.h>
#include <string.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/image/image.h"
#include "kora/network/network.h"

namespace {

bool table_matches(const kora::UndistortTable &t, uint32_t w, uint32_t h, const KoraFitUndistort &u,
                   const double cam[4]) {
    // Bitwise comparison: a NaN parameter matches itself and nothing else.
    return t.map && t.width == w && t.height == h && t.model == u.model &&
           memcmp(t.camera, cam, sizeof t.camera) == 0 &&
           memcmp(t.coeffs, u.coeffs, sizeof t.coeffs) == 0;
}

// The table for a w x h input with these lens parameters, kept in `t` and
// rebuilt when a frame differs in geometry, lens model or parameters, so it
// is never read beyond its entries; null after the calloc failed (the old
// table is gone then too).
const int16_t *undistort_table(kora::UndistortTable &t, uint32_t w, uint32_t h,
                               const KoraFitUndistort &u) {
    const double cam[4] = {u.camera[0], u.camera[2], u.camera[4], u.camera[5]};
    if (table_matches(t, w, h, u, cam)) return t.map;
    if (!t.map || t.width != w || t.height != h) {
        kora::undistort_release(t);
        t.map = (int16_t *)calloc((size_t)w * h, 2 * sizeof(int16_t));
        if (!t.map) return nullptr;
        t.width = w;
        t.height = h;
    }
    t.model = u.model;
    memcpy(t.camera, cam, sizeof cam);
    memcpy(t.coeffs, u.coeffs, sizeof t.coeffs);
    calc_mapping_table(u.model, u.camera, u.coeffs, t.map, w, h);
    return t.map;
}

// Chroma pair (u, v) of the corrected frame takes the pair under the source
// position of its top-left luma pixel.  Planes of w x h / 2 pairs, rows of w
// bytes.  Pairs whose source lies outside keep their contents.
void undistort_chroma(const uint8_t *src, uint8_t *dst, const int16_t *map, uint32_t w,
                      uint32_t h) {
    for (uint32_t v = 0; v < h / 2; v++)
        for (uint32_t u = 0; u < w / 2; u++) {
            const int16_t *e = map + 2 * ((size_t)2 * v * w + 2 * u);
            const int sx = e[0], sy = e[1];
            if (sx < 0 || sy < 0 || (uint32_t)sx >= w || (uint32_t)sy >= h) continue;
            const uint8_t *s = src + (size_t)(sy / 2) * w + (size_t)(sx & ~1);
            uint8_t *d = dst + (size_t)v * w + 2 * u;
            d[0] = s[0];
            d[1] = s[1];
        }
}

// Takes the shared input into *in for a resize into it (rows of stride).
bool take_resize_input(const KoraFitRequest &req, KORA_BUFFER *in) {
    if (network_get_input(req.net_id, in) != 0) {
        KORA_LOGI_TAG(req.tag, "%s", req.no_input);
        return false;
    }
    return kora_input_holds(req.net, req.net.stride, *in, req.tag);
}

}  // namespace

bool kora_input_holds(const KORA_IMG_SIZE &net, uint32_t pitch, const KORA_BUFFER &in,
                      const char *tag) {
    const uint64_t need = kora::picture_bytes(KORA_IMG_SIZE{pitch, net.width, net.height});
    if (need <= in.size) return true;
    KORA_LOGE_TAG(tag, "network input of %ux%u needs %llu bytes, its input buffer holds %u.",
                  net.width, net.height, (unsigned long long)need, in.size);
    return false;
}

int kora_fit_frame(const KoraFitRequest *req, KORA_BUFFER *input) {
    const char *tag = req->tag;
    const KORA_IMG_SIZE &g = req->net;
    KORA_BUFFER in = req->frame;
    if (!kora::same_geometry(req->size, g)) {
        if (!take_resize_input(*req, &in)) return -1;
        KORA_IMAGE src = {req->frame.va, req->size.stride, req->size.width, req->size.height};
        KORA_IMAGE dst = {in.va, g.stride, g.width, g.height};
        if (img_resize_bl(&src, &dst) != 0) {
            KORA_LOGI_TAG(tag, "resize frame failed.");
            return -1;
        }
        kora_flush_cache(in.va, in.size);
    } else if (req->undistort) {
        if (network_get_input(req->net_id, &in) != 0) {
            KORA_LOGI_TAG(tag, "%s", req->no_input);
            return -1;
        }
        const int16_t *map = undistort_table(*req->table, g.width, g.height, *req->undistort);
        if (!map) {
            KORA_LOGI_TAG(tag, "calloc for undistort map failed.");
            return -1;
        }
        // The shared buffer holds another picture: what the correction
        // does not reach is black, not left over.  The network geometry has
        // stride = width, and its input is packed (width x height x 3 / 2
        // bytes, chroma at width x height); the caller's frame keeps its
        // chroma at stride x even_up(height), which differs for an odd
        // height.
        const size_t luma = (size_t)g.width * g.height;
        memset(in.va, 0, luma);
        memset(in.va + luma, 128, luma / 2);
        if (undistort_img(req->frame.va, in.va, map, g.width, g.height) != 0) {
            KORA_LOGI_TAG(tag, "input image undistort correction failed.");
            return -1;
        }
        const uint8_t *chroma = req->frame.va + (size_t)g.width * even_up(g.height);
        undistort_chroma(chroma, in.va + luma, map, g.width, g.height);
        kora_flush_cache(in.va, in.size);
    }

    if (req->roi) {
        const KORA_BOX &r = *req->roi;
        // The region's pixels, cut at the origin crop_image takes; a width
        // that rounding carries past the edge is held at the edge.
        const uint32_t x0 = (uint32_t)((float)g.width * r.xmin);
        const uint32_t y0 = (uint32_t)((float)g.height * r.ymin);
        uint32_t w = (uint32_t)((r.xmax - r.xmin) * (float)g.width);
        uint32_t h = (uint32_t)((r.ymax - r.ymin) * (float)g.height);
        if (x0 + w > g.width) w = g.width - x0;
        if (y0 + h > g.height) h = g.height - y0;
        if (w == 0 || h == 0) {
            KORA_LOGI_TAG(tag, "roi of %ux%u pixels is empty.", w, h);
            return -1;
        }
        // crop_image reads its packed layout; the caller's frame holds that
        // by its size check, the shared input may not.
        if (in.va != req->frame.va && !kora_input_holds(g, even_up(g.width), in, tag)) return -1;
        uint8_t *crop = kora::scratch_get(*req->roi_scratch, kora::nv12_bytes(w, h));
        if (!crop) {
            KORA_LOGI_TAG(tag, "malloc failed.");
            return -1;
        }
        KORA_IMAGE whole = {in.va, g.stride, g.width, g.height};
        KORA_IMAGE part = {crop, even_up(w), w, h};
        crop_image(&whole, &part, &r);
        if (!take_resize_input(*req, &in)) return -1;
        KORA_IMAGE dst = {in.va, g.stride, g.width, g.height};
        if (img_resize_bl(&part, &dst) != 0) {
            KORA_LOGI_TAG(tag, "resize frame failed.");
            return -1;
        }
        kora_flush_cache(in.va, in.size);
    }
    *input = in;
    return 0;
}
