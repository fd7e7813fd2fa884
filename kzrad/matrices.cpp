// Affine maps between world and texture space: applying, composing and
// inverting them, and a face's world-to-texture map.
#include <cmath>

#include "assume.h"
#include "bspfile.h"
#include "messages.h"
#include "rad.h"

// A matrix holds the images of the three axes in v[0] to v[2] and the shift in v[3], and every
// function here keeps that layout. Points go through the whole matrix, planes go through its
// transpose, and the inverse is worked out in double before it is stored as float.
void ApplyMatrix(const matrix_t& m, const vec_t* in, vec_t* out)
{
    // in is read again for each output coordinate, so writing out over it would spoil the second
    // and third.
    kzassume(in != out, assume_first);
    for (int j = 0; j < 3; j++)
        out[j] = m.v[3][j] + in[0] * m.v[0][j] + in[1] * m.v[1][j] + in[2] * m.v[2][j];
}

// Takes a plane from the space m maps into back to the space it maps from. The normal is not made
// unit length again.
void ApplyMatrixOnPlane(const matrix_t& m, const vec_t* normal, vec_t dist, vec_t* out_normal, vec_t& out_dist)
{
    kzassume(normal != out_normal, assume_first);
    for (int i = 0; i < 3; i++)
        out_normal[i] = DotProduct(m.v[i], normal);
    out_dist = dist - DotProduct(normal, m.v[3]);
}

// The result applies right first, then left; only column 3, the shift, also picks up left's own
// shift.
void MultiplyMatrix(const matrix_t& left, const matrix_t& right, matrix_t& result)
{
    kzassume(&result != &left && &result != &right, assume_first);
    for (int c = 0; c < 4; c++)
        for (int j = 0; j < 3; j++) {
            vec_t sum = c == 3 ? left.v[3][j] : 0;
            for (int k = 0; k < 3; k++)
                sum += left.v[k][j] * right.v[c][k];
            result.v[c][j] = sum;
        }
}

void MatrixForScale(const vec_t* center, vec_t scale, matrix_t& m)
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            m.v[i][j] = i == j ? scale : 0;
        // Keeps center fixed: with scale 2 and center 10 the shift is -10, so 10 maps to 20 - 10 =
        // 10.
        m.v[3][i] = (1 - scale) * center[i];
    }
}

// The determinant of the 3x3 part: negative when m mirrors, zero when it flattens space.
vec_t CalcMatrixSign(const matrix_t& m)
{
    vec3_t c;
    CrossProduct(m.v[0], m.v[1], c);
    return DotProduct(c, m.v[2]);
}

void TranslateWorldToTex(int facenum, matrix_t& m)
{
    const dface_t* f = &g_dfaces[facenum];
    const dplane_t* plane = getPlaneFromFace(f);
    const bsptexinfo_t& ti = g_texinfo[f->texinfo];
    for (int i = 0; i < 3; i++) {
        m.v[i][0] = ti.vecs[0][i];
        m.v[i][1] = ti.vecs[1][i];
        // The third output is the signed distance from the plane, which makes the map invertible.
        m.v[i][2] = plane->normal[i];
    }
    m.v[3][0] = ti.vecs[0][3];
    m.v[3][1] = ti.vecs[1][3];
    m.v[3][2] = -plane->dist;
}

bool InvertMatrix(const matrix_t& m, matrix_t& out)
{
    // Row k of the 3x3 part is (v[0][k], v[1][k], v[2][k]).
    double r[3][3], t[3];
    for (int k = 0; k < 3; k++) {
        for (int i = 0; i < 3; i++)
            r[k][i] = m.v[i][k];
        t[k] = m.v[3][k];
    }
    double len2[3];
    for (int k = 0; k < 3; k++) {
        len2[k] = r[k][0] * r[k][0] + r[k][1] * r[k][1] + r[k][2] * r[k][2];
        if (!(len2[k] > 1e-10))
            return false;
    }
    // Cofactors: the inverse's column k is the cross product of the other two
    // rows divided by the determinant.
    double c[3][3];
    for (int k = 0; k < 3; k++) {
        const double* a = r[(k + 1) % 3];
        const double* b = r[(k + 2) % 3];
        c[k][0] = a[1] * b[2] - a[2] * b[1];
        c[k][1] = a[2] * b[0] - a[0] * b[2];
        c[k][2] = a[0] * b[1] - a[1] * b[0];
    }
    const double det = r[0][0] * c[0][0] + r[0][1] * c[0][1] + r[0][2] * c[0][2];
    // Compares the determinant with the row lengths, so uniform scale does not matter; the negated
    // test also refuses NaN.
    if (!(det * det > 1e-10 * len2[0] * len2[1] * len2[2]))
        return false;
    // inv[i][k] = c[k][i] / det; the inverse maps a point p to inv (p - t).
    double inv[3][3];
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            inv[i][k] = c[k][i] / det;
    for (int i = 0; i < 3; i++) {
        double shift = 0;
        for (int k = 0; k < 3; k++) {
            out.v[k][i] = (float)inv[i][k];
            shift -= inv[i][k] * t[k];
        }
        out.v[3][i] = (float)shift;
    }
    return true;
}
