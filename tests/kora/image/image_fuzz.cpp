// Fuzzes the image primitives with sizes, strides, boxes, matrices, camera
// parameters and mode codes taken from the input, NaN and infinity among the
// floats and any int among the codes.  Every buffer is a heap block of
// exactly the size the function's own rule asks for (NV12: stride *
// (even_up(height) + height / 2); RGBA: stride * height; the packed layout of
// crop_image; the padding canvas; a plane of rows for the kernels), so that
// any access beyond it shows.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

#include "kora/core/kora.h"
#include "tessa.h"

namespace {

// Drops a message. LLVMFuzzerInitialize installs it as the sink, so refused inputs do not fill the
// fuzzer's output.
void quiet(int, const char *, int, const char *, void *) {}

// A cursor over the fuzz input, from which the generators draw their values. u8 yields 0 once the
// bytes run out, so a short input still gives a complete, repeatable run and no reader has to
// check what is left.
struct Input {
    const uint8_t *p;
    size_t n;

    uint8_t u8() { return n ? (n--, *p++) : 0; }
    uint32_t u32() {
        // The first byte taken ends up highest: 01 02 03 04 gives 0x01020304.
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | u8();
        return v;
    }
    // 0..max, small most of the time.
    uint32_t size(uint32_t max) { return u8() % (max + 1); }
    // An int that is mostly a valid code, sometimes anything.
    int code(int valid) {
        // With valid = 4, a byte of 7 gives code 3. Bytes 200 to 239 lead to a small signed
        // number, which may be negative, and 240 and up to any 32-bit pattern.
        const uint8_t b = u8();
        if (b < 200) return b % valid;
        if (b < 240) return (int)(int8_t)u8();
        return (int)u32();
    }
    float real() {
        static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                        INFINITY,
                                        -INFINITY,
                                        0.f,
                                        -0.f,
                                        FLT_MAX,
                                        -FLT_MAX,
                                        FLT_MIN,
                                        1e-40f,
                                        1e10f,
                                        -1e10f,
                                        0.25f,
                                        0.5f,
                                        1.f,
                                        -1.f,
                                        2.7f};
        // The first byte chooses the kind of float: a quarter of its values pick from the sixteen
        // special ones, half give 0 to 1 in steps of 1/255, an eighth give sixteenths from -8 to
        // 7.9375, and the rest take any bit pattern. The modulus 16 must match the length of the
        // table.
        const uint8_t b = u8();
        if (b < 64) return special[b % 16];
        if (b < 192) return u8() / 255.f;  // a normalised coordinate
        if (b < 224) return (float)(int8_t)u8() / 16.f;
        const uint32_t bits = u32();
        float f;
        // Copying the bytes is the defined way to reinterpret them; a pointer cast would break the
        // aliasing rules.
        memcpy(&f, &bits, sizeof f);
        return f;
    }
    double real_d() {
        // Same scheme as real, with ranges that suit camera parameters: any result of real, a
        // whole number of 16 bits, a 64th from -2 to just under 2, or any 64-bit pattern.
        const uint8_t b = u8();
        if (b < 32) return (double)real();
        if (b < 160) return (double)(int16_t)(u8() << 8 | u8());
        if (b < 224) return (double)(int8_t)u8() / 64.0;
        uint64_t bits = (uint64_t)u32() << 32 | u32();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }
    // Braced initialisers are evaluated left to right, so the floats are taken from the input in
    // field order with any compiler.
    KORA_BOX box() { return KORA_BOX{real(), real(), real(), real()}; }
};

// A heap block of exactly `size` bytes, filled with a pattern.
struct Block {
    uint8_t *data;
    // malloc(0) may return null, so an empty block asks for one byte; null then means that memory
    // ran out.
    explicit Block(size_t size) : data((uint8_t *)malloc(size ? size : 1)) {
        if (!data) abort();
        // Gives the bytes 11, 48, 85 and so on. As 37 is odd the values repeat only after 256
        // bytes, and the content is the same on each run of an input.
        for (size_t i = 0; i < size; ++i) data[i] = (uint8_t)(i * 37 + 11);
    }
    ~Block() { free(data); }
    // The destructor frees data, so a copy would free it twice. This also makes Frame uncopyable,
    // which keeps its img.data pointing at its own block.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

// Full rows of luma, then half as many of interleaved chroma: stride 10 and height 4 give 10 * (4
// + 2) = 60 bytes. The cast comes before the product, so the multiplication is done in size_t.
size_t nv12_bytes(uint32_t stride, uint32_t h) { return (size_t)stride * (even_up(h) + h / 2); }

// A frame of random geometry: width and height up to max, a stride of at
// least bpp * width, and a block of `bytes(stride, height)`.
struct Frame {
    KORA_IMAGE img;
    Block block;
    Frame(Input &in, uint32_t max, uint32_t bpp, size_t (*bytes)(uint32_t, uint32_t))
        : Frame(in.size(max), in.size(max), bpp, in.size(7), bytes) {}
    // img is declared before block and so is initialised first, when there is no memory to point
    // to yet; the body fills in data afterwards.
    Frame(uint32_t w, uint32_t h, uint32_t bpp, uint32_t pad, size_t (*bytes)(uint32_t, uint32_t))
        : img{nullptr, w * bpp + pad, w, h}, block(bytes(w * bpp + pad, h)) {
        img.data = block.data;
    }
};

size_t plane_bytes(uint32_t stride, uint32_t h) { return (size_t)stride * h; }
size_t padding_bytes(uint32_t stride, uint32_t h) { return (size_t)stride * (h + h / 2); }
size_t canvas_bytes(uint32_t stride, uint32_t h) {
    return (size_t)even_up(stride) * even_up(h) * 3 / 2;
}

// The checked functions may answer only 0 for done or -1 for refused. Random arguments make either
// one acceptable, and aborting on anything else is how the fuzzer gets to see it.
void check_result(int r) {
    if (r != 0 && r != -1) abort();
}

// Plane kernels: one, two or four bytes per pixel.
void plane_kernels(Input &in) {
    static const int bpps[] = {1, 2, 4};
    const int bpp = bpps[in.u8() % 3];
    const int sw = (int)in.size(40), sh = (int)in.size(40), ss = sw * bpp + (int)in.size(7);
    const int dw = (int)in.size(40), dh = (int)in.size(40), ds = dw * bpp + (int)in.size(7);
    Block src((size_t)ss * sh), dst((size_t)ds * dh);
    const uint8_t op = in.u8() % 2;
    if (op == 0) {
        auto k = bpp == 1 ? resize_bilinear_c1 : bpp == 2 ? resize_bilinear_c2 : resize_bilinear_c4;
        check_result(k(src.data, sw, sh, ss, dst.data, dw, dh, ds));
    } else {
        auto k = bpp == 1 ? resize_nn_c1 : bpp == 2 ? resize_nn_c2 : resize_nn_c4;
        // The nearest kernels write a column table supplied by the caller, one uint32_t for each
        // destination column. The block holds exactly dw of them, so a write past the table shows
        // too.
        Block xtab((size_t)dw * 4);
        check_result(k(src.data, sw, sh, ss, dst.data, (uint32_t)dw, (uint32_t)dh, ds,
                       (uint32_t *)xtab.data));
    }
}

// Quarter-turn kernels into a destination of at least the turned size.
void turn_kernels(Input &in) {
    static const int bpps[] = {1, 2, 4};
    const int bpp = bpps[in.u8() % 3];
    const int sw = (int)in.size(40), sh = (int)in.size(40), ss = sw * bpp + (int)in.size(7);
    const int dw = sh + (int)in.size(3), dh = sw + (int)in.size(3), ds = dw * bpp + (int)in.size(7);
    Block src((size_t)ss * sh), dst((size_t)ds * dh);
    typedef int (*Kernel)(const uint8_t *, int, int, int, uint8_t *, int, int, int);
    // Indexed by bpp - 1, so 1, 2 and 4 bytes select entries 0, 1 and 3. Entry 2 is null and
    // cannot be reached, since bpps holds no 3.
    static const Kernel k90[] = {rotate90_c1, rotate90_c2, nullptr, rotate90_c4};
    static const Kernel k270[] = {rotate270_c1, rotate270_c2, nullptr, rotate270_c4};
    const Kernel k = (in.u8() & 1 ? k90 : k270)[bpp - 1];
    check_result(k(src.data, sw, sh, ss, dst.data, dw, dh, ds));
}

void nv12_frames(Input &in) {
    // The two geometries are drawn independently, so many pairs do not fit the operation chosen
    // below; those have to be refused without touching memory out of bounds.
    Frame src(in, 40, 1, nv12_bytes), dst(in, 40, 1, nv12_bytes);
    switch (in.u8() % 9) {
    case 0: check_result(img_resize(&src.img, &dst.img, in.code(2))); break;
    case 1: check_result(img_resize_bl_yuv420sp(&src.img, &dst.img)); break;
    case 2: check_result(img_resize_nn_yuv420sp(&src.img, &dst.img)); break;
    case 3: {
        const KORA_BOX box = in.box();
        check_result(image_crop_and_resize(&src.img, &box, &dst.img, in.code(2)));
        break;
    }
    case 4: check_result(image_copy_yuv420p(&src.img, &dst.img)); break;
    case 5: check_result(rotate_img(&src.img, &dst.img, (KORA_ROTATE_TYPE)in.code(4))); break;
    case 6: {
        const KORA_BOX box = in.box();
        check_result(image_crop_and_rotate(&src.img, &box, &dst.img, (KORA_ROTATE_TYPE)in.code(4)));
        break;
    }
    case 7: {
        float m[6];
        for (float &v : m) v = in.real();
        check_result(warpaffine_bilinear_yuv420sp(&src.img, &dst.img, m, in.code(2), in.u32()));
        break;
    }
    default: {
        // Into the turned size, as callers do.
        uint32_t tw = 0, th = 0;
        const KORA_ROTATE_TYPE type = (KORA_ROTATE_TYPE)in.code(4);
        // tw and th are used only after a 0 return. A refused type ends the case here, before a
        // frame is built from them.
        if (get_rotate_size(&src.img.width, &src.img.height, &tw, &th, type, 4) != 0) break;
        Frame turned(tw, th, 1, in.size(7), nv12_bytes);
        check_result(rotate_img(&src.img, &turned.img, type));
        break;
    }
    }
}

void rgba_frames(Input &in) {
    Frame src(in, 24, 4, plane_bytes), dst(in, 24, 4, plane_bytes);
    switch (in.u8() % 4) {
    case 0: check_result(img_resize_bl_rgba(&src.img, &dst.img)); break;
    case 1: check_result(img_resize_nn_rgba_kora(&src.img, &dst.img)); break;
    case 2: check_result(image_copy_rgba(&src.img, &dst.img)); break;
    default: check_result(rotate_img_rgba(&src.img, &dst.img, (KORA_ROTATE_TYPE)in.code(4))); break;
    }
}

void crop_packed(Input &in) {
    const uint32_t sw = in.size(40), sh = in.size(40), dw = in.size(40), dh = in.size(40);
    // Packed means that the stride equals the width, as the two images below declare, while the
    // blocks round both dimensions up to even.
    Block src((size_t)even_up(sw) * even_up(sh) * 3 / 2),
        dst((size_t)even_up(dw) * even_up(dh) * 3 / 2);
    KORA_IMAGE s{src.data, sw, sw, sh}, d{dst.data, dw, dw, dh};
    const KORA_BOX box = in.box();
    // Nothing is checked after the call: the exact block sizes alone are the test here.
    crop_image(&s, &d, &box);
}

void padding(Input &in) {
    Frame src(in, 32, 1, padding_bytes);
    if (in.u8() & 1) {
        // The canvas of img_padding: at least the source's size and stride.
        const uint32_t w = src.img.width + in.size(8), h = src.img.height + in.size(8);
        // The stride starts from the larger of the new width and the source's stride. A source 30
        // wide with stride 36 and a canvas 33 wide thus gets a stride of 36 or more.
        const uint32_t stride = (w > src.img.stride ? w : src.img.stride) + in.size(3);
        Block canvas(canvas_bytes(stride, h));
        KORA_IMAGE d{canvas.data, stride, w, h};
        check_result(img_padding(&src.img, &d));
    } else {
        // Here the destination is drawn freely and may be smaller than the source.
        Frame dst(in, 40, 1, padding_bytes);
        check_result(img_padding_center(&src.img, &dst.img));
    }
}

void warp_planes(Input &in) {
    const int bpp = in.u8() & 1 ? 2 : 1;
    const int sw = (int)in.size(40), sh = (int)in.size(40), ss = sw * bpp + (int)in.size(7);
    const int dw = (int)in.size(40), dh = (int)in.size(40), ds = dw * bpp + (int)in.size(7);
    Block src((size_t)ss * sh), dst((size_t)ds * dh);
    float m[6];
    for (float &v : m) v = in.real();
    const int mode = in.code(2);
    const uint32_t border = in.u32();
    Block tab((size_t)dw * 8);
    // The work table is optional, two int32_t for each destination column. One input bit decides
    // whether the kernel gets it or null.
    int32_t *t = in.u8() & 1 ? (int32_t *)tab.data : nullptr;
    auto k = bpp == 1 ? warpaffine_bilinear_c1 : warpaffine_bilinear_c2;
    check_result(k(src.data, sw, sh, ss, dst.data, dw, dh, ds, m, mode, border, t));
}

void undistort(Input &in) {
    const unsigned w = in.size(32), h = in.size(32);
    double camera[9], coeffs[4];
    for (double &v : camera) v = in.real_d();
    for (double &v : coeffs) v = in.real_d();
    Block table((size_t)w * h * 4), src((size_t)w * h), dst((size_t)w * h);
    // The table has two int16_t for each pixel. undistort_img runs whatever this returns; if the
    // table was refused, Block's fill pattern still gives it defined, arbitrary coordinates.
    check_result(calc_mapping_table(in.u8() % 3, camera, coeffs, (int16_t *)table.data, w, h));
    check_result(undistort_img(src.data, dst.data, (const int16_t *)table.data, w, h));
}

void boxes(Input &in) {
    KORA_BOX a = in.box(), b = in.box();
    const float r1 = in.real(), r2 = in.real();
    switch (in.u8() % 7) {
    case 0: bbox_expand(&a, &b, r1, r2); break;
    // Source and destination are the same box, so the function must cope with working in place.
    case 1: expand_bbox(&a, &a); break;
    case 2: bbox_expand_auto_pad(&a, &b, r1, r2, in.real(), in.real(), in.real()); break;
    case 3: fas_bbox_expand(&a, &b, r1); break;
    case 4: (void)get_iou(&a, &b); break;
    case 5:
        check_result(update_bbox_after_rotate_img(&a, &b, (int)in.u32(), (int)in.u32(),
                                                  (KORA_ROTATE_TYPE)in.code(4)));
        break;
    default: {
        KORA_POINT_U16 pts[8];
        // n is 0 to 8, within pts, unless the extra byte is 0; then 9 is taken off and n falls
        // between -9 and -1, to try negative counts.
        const int n = (int)in.size(8) - (in.u8() == 0 ? 9 : 0);
        for (KORA_POINT_U16 &p : pts) p = KORA_POINT_U16{(uint16_t)in.u32(), (uint16_t)in.u32()};
        // Also in place: the points are read from and written to the same array.
        check_result(update_points_u16_after_rotate_img(pts, pts, n, in.u32(), in.u32(),
                                                        (KORA_ROTATE_TYPE)in.code(4)));
        uint32_t w32 = in.u32(), h32 = in.u32(), ow = 0, oh = 0;
        // The last argument keeps random upper bits above a low byte of 2 or 4, for example
        // 0x12345602.
        check_result(get_rotate_size(&w32, &h32, &ow, &oh, (KORA_ROTATE_TYPE)in.code(4),
                                     (int)(in.u32() & ~0xFFu) | (in.u8() & 1 ? 2 : 4)));
        (void)get_dual_rotate_type(in.u32());
        break;
    }
    }
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tessa_set_msg_sink(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    // The first byte picks the group and the rest feeds it, so mutations of later bytes stay
    // within one group. An empty input reads as zeros and runs plane_kernels on empty planes.
    switch (in.u8() % 9) {
    case 0: plane_kernels(in); break;
    case 1: turn_kernels(in); break;
    case 2: nv12_frames(in); break;
    case 3: rgba_frames(in); break;
    case 4: crop_packed(in); break;
    case 5: padding(in); break;
    case 6: warp_planes(in); break;
    case 7: undistort(in); break;
    default: boxes(in); break;
    }
    return 0;
}
