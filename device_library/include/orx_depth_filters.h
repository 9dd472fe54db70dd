/* Depth and 8-bit image filters of the camera library: colourising, colour maps, threshold,
 * spatial median, hole filling and the temporal filter. Stateless filters work on caller buffers
 * and never allocate; the temporal filter allocates once, at creation. */
#ifndef ORX_DEPTH_FILTERS_H
#define ORX_DEPTH_FILTERS_H

#include <stdint.h>

#if __has_include("orx.h")
#include "orx.h"
#else
/* Standalone build of the filters: the status and format words of the library's flat interface. */
typedef uint32_t orx_status;
typedef uint32_t orx_pixel_format;
#ifdef __cplusplus
extern "C" const char* orx_get_last_error(void);
#else
const char* orx_get_last_error(void);
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- depth filters ---------------------------------------------------------------------- */

typedef uint32_t orx_color_map;
#define ORX_COLOR_MAP_GREY 0u
#define ORX_COLOR_MAP_TURBO 1u
#define ORX_COLOR_MAP_VIRIDIS 2u
#define ORX_COLOR_MAP_MAGMA 3u

/* A caller-owned 8-bit image with a row stride; `data_size` is the buffer's byte size. */
typedef struct orx_image_view {
    uint32_t size;    /* sizeof(orx_image_view) or more */
    uint32_t version; /* 1 */
    uint32_t format;  /* orx_pixel_format: GRAY8 (4) or RGBA8 (5) */
    uint32_t width;
    uint32_t height;
    uint32_t stride; /* bytes per row */
    void* data;
    uint64_t data_size;
} orx_image_view;

typedef struct orx_temporal_filter_config {
    uint32_t size;    /* sizeof(orx_temporal_filter_config) or more */
    uint32_t version; /* 1 */
    uint32_t width;
    uint32_t height;
    float blend_factor;          /* weight of the new sample, 0 to 1 */
    uint16_t max_delta_mm;       /* largest change that is blended */
    uint16_t persistence_frames; /* frames a lost pixel keeps its last value */
} orx_temporal_filter_config;

typedef struct orx_temporal_filter orx_temporal_filter;

/* Bytes an RGBA8 image of this geometry needs: 4 x width + stride x (height - 1). Any thread. */
orx_status orx_image_rgba8_size(uint32_t width, uint32_t height, uint32_t stride, uint64_t* out_size);

/* OK when `depth` is non-null, width and height are non-zero and count == width x height. */
orx_status orx_depth_check_geometry(const uint16_t* depth, uint64_t count, uint32_t width, uint32_t height);

/* Writes `count` RGB triplets: 0 is black, near is level 255, far is level 1 of the colour map. */
orx_status orx_depth_colorize(const uint16_t* depth, uint64_t count, uint16_t near_mm, uint16_t far_mm,
                              orx_color_map color_map, uint8_t* rgb, uint64_t rgb_bytes);

/* Maps a GRAY8 or RGBA8 image into an RGBA8 image of the same size; RGBA8 may be mapped in place. */
orx_status orx_image_apply_color_map(const orx_image_view* source, orx_color_map color_map,
                                     const orx_image_view* target);

/* Keeps samples in [minimum, maximum] (maximum 0: no upper bound), others become 0; in place allowed. */
orx_status orx_depth_threshold(const uint16_t* source, uint64_t count, uint16_t minimum_mm, uint16_t maximum_mm,
                               uint16_t* target, uint64_t target_count);

/* Edge-preserving 3x3 median of the neighbours within delta_mm; source and target must not overlap. */
orx_status orx_depth_spatial_filter(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                    uint16_t* target, uint64_t target_count);

/* One pass of filling interior holes from agreeing left/right and up/down neighbours; no overlap. */
orx_status orx_depth_fill_holes(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                uint16_t* target, uint64_t target_count);

/* Creates a temporal filter owned by the caller until orx_temporal_filter_destroy. */
orx_status orx_temporal_filter_create(const orx_temporal_filter_config* config, orx_temporal_filter** out_filter);
/* Blends one frame into the history; one thread at a time per filter. Source may equal target. */
orx_status orx_temporal_filter_apply(orx_temporal_filter* filter, const uint16_t* source, uint64_t count,
                                     uint16_t* target, uint64_t target_count);
/* Forgets the history; null is ignored. */
void orx_temporal_filter_reset(orx_temporal_filter* filter);
/* Frees the filter; null is ignored. */
void orx_temporal_filter_destroy(orx_temporal_filter* filter);

#ifdef __cplusplus
}
static_assert(sizeof(orx_image_view) == 40, "orx_image_view is 40 bytes");
static_assert(sizeof(orx_temporal_filter_config) == 24, "orx_temporal_filter_config is 24 bytes");
#endif

#endif
