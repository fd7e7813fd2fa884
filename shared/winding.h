// Winding: the convex polygon of the compile tools, a list of points in one
// plane in order around the polygon, built in the tool's precision (double
// in kzcsg and kzbsp, float in kzvis, kzrad and lumpex).
//
// Plane records: every operation that takes a plane record accepts any
// struct with `normal[3]` and `dist` members, so the level-file dplane_t and
// the map plane_t both work. The normal is converted to vec_t first.
//
// Storage: windings of up to WINDING_INLINE_POINTS points keep their points
// inside the object, so building and clipping small polygons does not touch
// the heap. m_Points always points at the current storage; never free it
// or replace it from outside.
#pragma once
#include <cstdint>

#include "boundingbox.h"
#include "mathlib.h"

#define MAX_POINTS_ON_WINDING 128
#ifndef BOGUS_RANGE
#define BOGUS_RANGE 80000
#endif
#define WINDING_INLINE_POINTS 8

// Results of Winding::ClipInto.
#define WINDING_HAS_FRONT 1
#define WINDING_HAS_BACK 2

// Side codes of WindingOnPlaneSide.
#ifndef SIDE_FRONT
#define SIDE_FRONT 0
#endif
#ifndef SIDE_BACK
#define SIDE_BACK 1
#endif
#ifndef SIDE_ON
#define SIDE_ON 2
#endif
#ifndef SIDE_CROSS
#define SIDE_CROSS (-2)
#endif

inline namespace KZ_PRECISION {

template <typename P>
concept WindingPlaneRecord = requires(const P& p) {
    p.normal[0];
    p.normal[1];
    p.normal[2];
    p.dist;
};

template <typename F>
concept WindingFaceRecord = requires(const F& f) {
    f.firstedge;
    f.numedges;
};

class Winding {
public:
    // No points.
    Winding();
    // n points, all components zero.
    explicit Winding(uint32_t n);
    // The large square of initFromPlane.
    Winding(const vec_t* normal, vec_t dist);
    template <WindingPlaneRecord P>
    explicit Winding(const P& plane) : Winding()
    {
        vec3_t normal = {(vec_t)plane.normal[0], (vec_t)plane.normal[1], (vec_t)plane.normal[2]};
        initFromPlane(normal, (vec_t)plane.dist);
    }
    // The polygon of a level-file face (points through the surfedge, edge
    // and vertex lumps), then RemoveColinearPoints(epsilon).
    template <WindingFaceRecord F>
    Winding(const F& face, vec_t epsilon) : Winding()
    {
        initFromFaceEdges((int)face.firstedge, (int)face.numedges, epsilon);
    }
    Winding(const Winding& other);
    Winding(Winding&& other) noexcept;
    Winding& operator=(const Winding& other);
    Winding& operator=(Winding&& other) noexcept;
    virtual ~Winding();

    // A new heap polygon, a deep copy of this one.
    Winding* Copy() const;

    // Replaces the points by a square of half side BOGUS_RANGE in the plane.
    void initFromPlane(const vec_t* normal, vec_t dist);

    // Queries.
    vec_t getArea() const;
    void getPlane(vec3_t normal, vec_t& dist) const;
    template <WindingPlaneRecord P>
    void getPlane(P& plane) const
    {
        vec3_t normal;
        vec_t dist;
        getPlane(normal, dist);
        for (int i = 0; i < 3; i++)
            plane.normal[i] = normal[i];
        plane.dist = dist;
    }
    void getBounds(vec3_t mins, vec3_t maxs) const;
    void getBounds(BoundingBox& bounds) const;
    void getCenter(vec3_t center) const;
    // SIDE_FRONT, SIDE_BACK, SIDE_ON or SIDE_CROSS.
    int WindingOnPlaneSide(const vec_t* normal, vec_t dist, vec_t epsilon) const;
    // One Log line per point.
    void Print() const;

    // Removes points that lie on the line through their neighbours.
    void RemoveColinearPoints(vec_t epsilon);

    // Three-way split into new heap polygons (either may be null; the caller
    // deletes both).
    void Clip(const vec_t* normal, vec_t dist, Winding** front, Winding** back, vec_t epsilon) const;
    // The same split into polygons the caller keeps (neither may be this
    // one), so a caller that splits often can reuse their storage. Returns
    // WINDING_HAS_FRONT and/or WINDING_HAS_BACK for the parts the three-way
    // Clip would have made; a part it would not have made is left empty.
    int ClipInto(const vec_t* normal, vec_t dist, Winding& front, Winding& back, vec_t epsilon) const;
    // Keeps the part in front of the plane, in place; a polygon lying on the
    // plane is kept only with keepon. Returns whether anything is kept.
    bool Clip(const vec_t* normal, vec_t dist, bool keepon, vec_t epsilon);
    template <WindingPlaneRecord P>
    bool Clip(const P& plane, bool keepon, vec_t epsilon)
    {
        vec3_t normal = {(vec_t)plane.normal[0], (vec_t)plane.normal[1], (vec_t)plane.normal[2]};
        return Clip(normal, (vec_t)plane.dist, keepon, epsilon);
    }
    // Keeps only the front part, in place. Returns whether anything is kept.
    bool Chop(const vec_t* normal, vec_t dist, vec_t epsilon);
    // Like the three-way Clip, but a polygon that is not cut is handed over
    // itself as front or back (so one result may be this very object).
    void Divide(const vec_t* normal, vec_t dist, Winding** front, Winding** back, vec_t epsilon);
    template <WindingPlaneRecord P>
    void Divide(const P& plane, Winding** front, Winding** back, vec_t epsilon)
    {
        vec3_t normal = {(vec_t)plane.normal[0], (vec_t)plane.normal[1], (vec_t)plane.normal[2]};
        Divide(normal, (vec_t)plane.dist, front, back, epsilon);
    }

    uint32_t m_NumPoints;
    vec3_t* m_Points;
    uint32_t m_MaxPoints;  // point slots of the current storage

private:
    void setPoints(const vec3_t* points, uint32_t count);
    void reserveDiscard(uint32_t capacity);
    void freePoints();
    void initFromFaceEdges(int firstedge, int numedges, vec_t epsilon);
    bool usesInline() const { return m_Points == m_Inline; }

    vec3_t m_Inline[WINDING_INLINE_POINTS];
};

}  // namespace KZ_PRECISION
