// Vector types and small vector helpers shared by every tool.
// kzcsg and kzbsp keep their own geometry in double precision (KZ_DOUBLEVEC),
// kzvis and lumpex in float; level-file records are float in every tool.
//
// The shared library is built once in each precision with the same names.
// Its precision-dependent part (these vectors, Winding, BoundingBox and the
// entities with their vector keys) lives in an inline namespace named after
// the precision, so the two builds give different symbols and a program
// linking both cannot mix them silently; code names the members unqualified.
#pragma once
#include <cmath>
#include <cstdint>

#ifdef KZ_DOUBLEVEC
#define KZ_PRECISION kz_double
#else
#define KZ_PRECISION kz_float
#endif

inline namespace KZ_PRECISION {

#ifdef KZ_DOUBLEVEC
typedef double vec_t;
#else
typedef float vec_t;
#endif
typedef vec_t vec3_t[3];

#define Q_PI 3.14159265358979323846

// Plane types: axial planes first, then the nearest axis of a skew plane.
#define PLANE_X 0
#define PLANE_Y 1
#define PLANE_Z 2
#define PLANE_ANYX 3
#define PLANE_ANYY 4
#define PLANE_ANYZ 5

#define DotProduct(x, y) ((x)[0] * (y)[0] + (x)[1] * (y)[1] + (x)[2] * (y)[2])
#define VectorSubtract(a, b, c) ((c)[0] = (a)[0] - (b)[0], (c)[1] = (a)[1] - (b)[1], (c)[2] = (a)[2] - (b)[2])
#define VectorAdd(a, b, c) ((c)[0] = (a)[0] + (b)[0], (c)[1] = (a)[1] + (b)[1], (c)[2] = (a)[2] + (b)[2])
#define VectorCopy(a, b) ((b)[0] = (a)[0], (b)[1] = (a)[1], (b)[2] = (a)[2])
#define VectorScale(a, s, b) ((b)[0] = (a)[0] * (s), (b)[1] = (a)[1] * (s), (b)[2] = (a)[2] * (s))
#define VectorMA(a, s, b, c) ((c)[0] = (a)[0] + (s) * (b)[0], (c)[1] = (a)[1] + (s) * (b)[1], (c)[2] = (a)[2] + (s) * (b)[2])
#define VectorClear(a) ((a)[0] = (a)[1] = (a)[2] = 0)
#define VectorFill(a, x) ((a)[0] = (a)[1] = (a)[2] = (x))
#define VectorNegate(a, b) ((b)[0] = -(a)[0], (b)[1] = -(a)[1], (b)[2] = -(a)[2])
#define VectorAvg(a) (((a)[0] + (a)[1] + (a)[2]) / 3)

template <typename A, typename B, typename C>
inline void CrossProduct(const A& v1, const B& v2, C& cross)
{
    cross[0] = v1[1] * v2[2] - v1[2] * v2[1];
    cross[1] = v1[2] * v2[0] - v1[0] * v2[2];
    cross[2] = v1[0] * v2[1] - v1[1] * v2[0];
}

template <typename A>
inline vec_t VectorLength(const A& v)
{
    return (vec_t)std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
}

// Scales v to unit length and returns its former length (0 leaves v as is).
template <typename A>
inline vec_t VectorNormalize(A& v)
{
    double length = std::sqrt((double)v[0] * v[0] + (double)v[1] * v[1] + (double)v[2] * v[2]);
    if (length < 1e-30)
        return 0;
    double ilength = 1.0 / length;
    v[0] = (vec_t)(v[0] * ilength);
    v[1] = (vec_t)(v[1] * ilength);
    v[2] = (vec_t)(v[2] * ilength);
    return (vec_t)length;
}

template <typename A, typename B>
inline bool VectorCompare(const A& a, const B& b, double epsilon)
{
    for (int i = 0; i < 3; i++)
        if (std::fabs((double)a[i] - (double)b[i]) > epsilon)
            return false;
    return true;
}

}  // namespace KZ_PRECISION
