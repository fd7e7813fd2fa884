// Structural checker for level files, with its own small reader so that
// every test program can use it without the compile library.
//
// CheckLevel verifies what an engine relies on: every index in range,
// faces closed and planar, every leaf of the drawing trees reached exactly
// once and in order, valid leaf contents, well-formed clip hulls. Problems
// come back as readable strings (empty list: the level is sound).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kztest {

// Contents values found in level files.
constexpr int kContentsEmpty = -1;
constexpr int kContentsSolid = -2;
constexpr int kContentsWater = -3;
constexpr int kContentsSlime = -4;
constexpr int kContentsLava = -5;
constexpr int kContentsSky = -6;
constexpr int kContentsTranslucent = -15;
// What PointContents returns when a tree walk leaves its tables.
constexpr int kContentsBroken = 1;

namespace level {

struct Plane {
    float normal[3];
    float dist;
    int32_t type;
};
struct Node {
    int32_t planenum;
    int16_t children[2];
    int16_t mins[3], maxs[3];
    uint16_t firstface, numfaces;
};
struct ClipNode {
    int32_t planenum;
    int16_t children[2];
};
struct TexInfo {
    float vecs[2][4];
    int32_t miptex;
    int32_t flags;
};
struct Face {
    int16_t planenum, side;
    int32_t firstedge;
    int16_t numedges, texinfo;
    uint8_t styles[4];
    int32_t lightofs;
};
struct Leaf {
    int32_t contents, visofs;
    int16_t mins[3], maxs[3];
    uint16_t firstmarksurface, nummarksurfaces;
    uint8_t ambient[4];
};
struct Edge {
    uint16_t v[2];
};
struct Vertex {
    float point[3];
};
struct Model {
    float mins[3], maxs[3], origin[3];
    int32_t headnode[4];
    int32_t visleafs, firstface, numfaces;
};

}  // namespace level

struct LevelData {
    std::string entities;  // without its terminating NUL
    std::vector<level::Plane> planes;
    std::vector<uint8_t> textures;
    std::vector<level::Vertex> vertexes;
    std::vector<uint8_t> visibility;
    std::vector<level::Node> nodes;
    std::vector<level::TexInfo> texinfo;
    std::vector<level::Face> faces;
    std::vector<uint8_t> lighting;
    std::vector<level::ClipNode> clipnodes;
    std::vector<level::Leaf> leafs;
    std::vector<uint16_t> marksurfaces;
    std::vector<level::Edge> edges;
    std::vector<int32_t> surfedges;
    std::vector<level::Model> models;

    int TextureCount() const;  // 0 for an empty texture lump
};

// Reads a level file of version 30; false with the reason in `error`.
bool ReadLevel(const std::string& path, LevelData& level, std::string& error);

// Every structural problem of the level.
std::vector<std::string> CheckLevel(const LevelData& level);
// The light data of a level that the lighting tool wrote: per face, styles
// used from slot 0 without gaps or repeats and 255 after the last; a light
// offset inside the lump with room for a lightmap of every used style (its
// size from the face's texture extents, at most 65 x 65 samples); faces
// whose projection has the special flag carry no light (styles 255, offset
// -1); the lump holds at least one byte.
std::vector<std::string> CheckLightLump(const LevelData& level);
// Lightmap samples of a face along s and t, from its texture extents in
// 16-texel units (false when its projection or edges are out of range).
bool FaceLightmapSize(const LevelData& level, int face, int size[2]);
// ReadLevel and CheckLevel; a file that cannot be read is one problem.
std::vector<std::string> CheckLevelFile(const std::string& path);

// Checks the world's leaf numbering against the portal file that kzbsp
// wrote for it: the leaf counts add up to the world's visleafs, and for
// each portal the points just in front of and behind its polygon lie in
// level-file leaves of the portal leaves it names.
std::vector<std::string> CheckPortalFile(const LevelData& level, const std::string& prt_path);

// Contents at a point of a model: hull 0 walks the drawing tree, hulls 1
// to 3 the clipnodes. kContentsBroken when the walk leaves the tables.
int PointContents(const LevelData& level, int hull, const double point[3], int model = 0);
// Leaf number at a point of a model's drawing tree (-1 when broken).
int PointInLeaf(const LevelData& level, const double point[3], int model = 0);

// All problems joined one per line, for test failure messages.
std::string JoinProblems(const std::vector<std::string>& problems);

}  // namespace kztest
