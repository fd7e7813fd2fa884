// Axis-aligned bounding box in the tool's precision (double in kzcsg and
// kzbsp, float in kzvis, kzrad and lumpex).
#pragma once
#include "mathlib.h"

// The values of an empty box: any point extends it on every axis.
// In the float builds these round to 1e9 and -1e9.
#define BOUNDINGBOX_EMPTY_MIN ((vec_t)999999999.999)
#define BOUNDINGBOX_EMPTY_MAX ((vec_t)-999999999.999)

inline namespace KZ_PRECISION {

class BoundingBox {
public:
    BoundingBox() { reset(); }
    BoundingBox(const vec3_t mins_in, const vec3_t maxs_in)
    {
        VectorCopy(mins_in, mins);
        VectorCopy(maxs_in, maxs);
    }
    ~BoundingBox() {}

    // Makes the box empty again.
    void reset()
    {
        VectorFill(mins, BOUNDINGBOX_EMPTY_MIN);
        VectorFill(maxs, BOUNDINGBOX_EMPTY_MAX);
    }

    // Extends the box by a point.
    template <typename P>
    void add(const P& point)
    {
        for (int i = 0; i < 3; i++) {
            vec_t v = (vec_t)point[i];
            if (v < mins[i])
                mins[i] = v;
            if (v > maxs[i])
                maxs[i] = v;
        }
    }

    // Extends the box by another box.
    void add(const BoundingBox& other)
    {
        for (int i = 0; i < 3; i++) {
            if (other.mins[i] < mins[i])
                mins[i] = other.mins[i];
            if (other.maxs[i] > maxs[i])
                maxs[i] = other.maxs[i];
        }
    }

    // True while no point has been added (mins beyond maxs on some axis).
    bool isEmpty() const
    {
        return mins[0] > maxs[0] || mins[1] > maxs[1] || mins[2] > maxs[2];
    }

    vec3_t mins;
    vec3_t maxs;
};

}  // namespace KZ_PRECISION
