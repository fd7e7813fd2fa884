// Texture projections: the s and t axes with offsets of every visible side,
// stored once per distinct projection and texture.
#include <cmath>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "bspfile.h"
#include "csg.h"
#include "threads.h"

// Turns the texture settings of a brush side into an index into g_texinfo, and such an index back
// into a texture name. TexinfoForBrushTexture builds a record in a local variable, then looks it
// up or appends it under the pool lock, so threads share one table. A record's miptex is a
// position in g_texmap, where each new record pushes its own name; two projections of one texture
// therefore hold two entries. s_texinfo_index, g_texinfo and g_texmap have to stay in step,
// because a hit in the index is used directly as a record number.
std::vector<std::string> g_texmap;
// Projection record by its name, flags and floats (see below).
static std::unordered_map<std::string, int> s_texinfo_index;

// Empties the index alone. The records and g_texmap keep their contents, so they have to be reset
// along with it, or known projections would be appended again.
void ResetTexinfoIndex()
{
    s_texinfo_index.clear();
}

// Face normal and its default s and t axes.
static const vec3_t s_baseaxis[18] = {
    {0, 0, 1}, {1, 0, 0}, {0, -1, 0},   // floor
    {0, 0, -1}, {1, 0, 0}, {0, -1, 0},  // ceiling
    {1, 0, 0}, {0, 1, 0}, {0, 0, -1},   // west wall
    {-1, 0, 0}, {0, 1, 0}, {0, 0, -1},  // east wall
    {0, 1, 0}, {1, 0, 0}, {0, 0, -1},   // south wall
    {0, -1, 0}, {1, 0, 0}, {0, 0, -1},  // north wall
};

// Takes the row whose normal has the largest dot product with the plane's. The strict comparison
// gives ties to the earlier row: a normal of (0.7071, 0, 0.7071) scores the same for floor and
// west wall and gets the floor axes.
void TextureAxisFromPlane(const plane_t* pln, vec3_t xv, vec3_t yv)
{
    int bestaxis = 0;
    vec_t best = 0;
    for (int i = 0; i < 6; i++) {
        vec_t dot = DotProduct(pln->normal, s_baseaxis[i * 3]);
        if (dot > best) {
            best = dot;
            bestaxis = i;
        }
    }
    VectorCopy(s_baseaxis[bestaxis * 3 + 1], xv);
    VectorCopy(s_baseaxis[bestaxis * 3 + 2], yv);
}

static int TextureFlags(const char* name)
{
    // Apart from the '*' test these are prefix matches without regard to case, so "skyline" is
    // special too.
    if (name[0] == '*' || !strncasecmp(name, "sky", 3) || !strncasecmp(name, "env_s", 5) ||
        !strncasecmp(name, "origin", 6) || !strncasecmp(name, "null", 4) ||
        !strncasecmp(name, "aaatrigger", 10))
        return TEX_SPECIAL;
    return 0;
}

// Returns -1 for names starting with NULL, which get no record. Zero scales in bt are overwritten
// with 1, so the caller's texture is changed.
int TexinfoForBrushTexture(const plane_t* plane, brush_texture_t* bt, const vec3_t origin)
{
    if (!strncasecmp(bt->name, "NULL", 4))
        return -1;

    FindMiptex(bt->name);

    bsptexinfo_t tx;
    memset(&tx, 0, sizeof(tx));
    tx.flags = TextureFlags(bt->name);

    if (bt->txcommand == '1' || bt->txcommand == '2') {
        memcpy(tx.vecs, bt->vects.st.vects, sizeof(tx.vecs));
        // Adding dot(axis, origin) to the offset keeps the texture in place for points given
        // relative to origin. With axis (0.5, 0, 0), offset 8 and origin x = 64 the offset becomes
        // 40.
        if (origin[0] != 0 || origin[1] != 0 || origin[2] != 0) {
            for (int i = 0; i < 2; i++) {
                double shift = (double)tx.vecs[i][0] * origin[0] + (double)tx.vecs[i][1] * origin[1] +
                               (double)tx.vecs[i][2] * origin[2];
                tx.vecs[i][3] = (float)(tx.vecs[i][3] + shift);
            }
        }
    } else {
        uvaxes_t& v = bt->vects.uv;
        if (v.scale[0] == 0)
            v.scale[0] = 1;
        if (v.scale[1] == 0)
            v.scale[1] = 1;

        vec3_t vecs[2];
        // Below version 220 the axes come from the plane and are rotated here; from 220 on the
        // map's own axes are only scaled and v.rotate is not read.
        if (g_nMapFileVersion < 220) {
            vec3_t axis[2];
            TextureAxisFromPlane(plane, axis[0], axis[1]);

            vec_t sinv, cosv;
            // Quarter turns use exact values, since a cosine that is merely close to 0 would leave
            // residues in the axes, and records are compared exactly.
            if (v.rotate == 0) {
                sinv = 0;
                cosv = 1;
            } else if (v.rotate == 90) {
                sinv = 1;
                cosv = 0;
            } else if (v.rotate == 180) {
                sinv = 0;
                cosv = -1;
            } else if (v.rotate == 270) {
                sinv = -1;
                cosv = 0;
            } else {
                double ang = v.rotate / 180.0 * Q_PI;
                sinv = (vec_t)std::sin(ang);
                cosv = (vec_t)std::cos(ang);
            }

            int sv, tv;
            if (axis[0][0])
                sv = 0;
            else if (axis[0][1])
                sv = 1;
            else
                sv = 2;
            if (axis[1][0])
                tv = 0;
            else if (axis[1][1])
                tv = 1;
            else
                tv = 2;

            // Floor axes (1, 0, 0) and (0, -1, 0) at 90 degrees give sv = 0, tv = 1 and become (0,
            // 1, 0) and (1, 0, 0). Both results are computed before either is stored, as each
            // needs the old components.
            for (int i = 0; i < 2; i++) {
                vec_t ns = cosv * axis[i][sv] - sinv * axis[i][tv];
                vec_t nt = sinv * axis[i][sv] + cosv * axis[i][tv];
                axis[i][sv] = ns;
                axis[i][tv] = nt;
            }
            for (int j = 0; j < 3; j++) {
                vecs[0][j] = axis[0][j] / v.scale[0];
                vecs[1][j] = axis[1][j] / v.scale[1];
            }
        } else {
            vec_t sx = 1.0 / v.scale[0];
            vec_t sy = 1.0 / v.scale[1];
            VectorScale(v.UAxis, sx, vecs[0]);
            VectorScale(v.VAxis, sy, vecs[1]);
        }

        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 3; j++)
                tx.vecs[i][j] = (float)vecs[i][j];
            double along = (double)tx.vecs[i][0] * origin[0] + (double)tx.vecs[i][1] * origin[1] +
                           (double)tx.vecs[i][2] * origin[2];
            tx.vecs[i][3] = (float)(along + v.shift[i]);
        }
    }

    // Look the projection up, or append it, under the pool lock. Records
    // are unique, so a hash of name, flags and the eight floats finds the
    // same record as a search in table order. Floats are compared exactly
    // (0 and -0 alike): a projection differing in the last bit is new.
    std::string key(bt->name);
    // The terminator ends the name, so its characters cannot run into the raw bytes that follow.
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(&tx.flags), sizeof(tx.flags));
    for (int a = 0; a < 2; a++)
        for (int c = 0; c < 4; c++) {
            float f = tx.vecs[a][c] == 0 ? 0.0f : tx.vecs[a][c];
            key.append(reinterpret_cast<const char*>(&f), sizeof(f));
        }

    // Failures are only noted while the lock is held and raised after it is released.
    ThreadLock();
    bool texmap_ok = true;
    int found = -1;
    auto it = s_texinfo_index.find(key);
    if (it != s_texinfo_index.end()) {
        found = it->second;
        int n = g_texinfo[found].miptex;
        texmap_ok = n >= 0 && (size_t)n < g_texmap.size();
    }
    bool room = true;
    if (found < 0) {
        if (g_numtexinfo < MAX_MAP_TEXINFO && g_texmap.size() < (size_t)MAX_MAP_TEXINFO) {
            tx.miptex = (int)g_texmap.size();
            g_texmap.push_back(bt->name);
            g_texinfo[g_numtexinfo] = tx;
            found = g_numtexinfo++;
            s_texinfo_index.emplace(std::move(key), found);
        } else {
            room = false;
        }
    }
    ThreadUnlock();

    kzassume(texmap_ok, assume_first);
    kzassume(room, assume_MAX_MAP_TEXINFO);
    return found;
}

// The inverse lookup: -1, the number of a NULL side, gives an empty name. Other results point into
// g_texmap and hold only until that vector changes.
const char* GetTextureByNumber_CSG(int texinfo)
{
    if (texinfo == -1)
        return "";
    kzassume(texinfo >= 0 && texinfo < g_numtexinfo, assume_first);
    int n = g_texinfo[texinfo].miptex;
    kzassume(n >= 0 && (size_t)n < g_texmap.size(), assume_first);
    return g_texmap[n].c_str();
}
