#!/usr/bin/env python3
"""Generates test maps of two kinds.

grid: rooms joined by doorways, with doors, pillars, stairs, water, a sky
room, a clip brush and lights.

  genmap.py --rows N --cols M [--format 220|classic] [--example] -o out.map

open: one large outdoor area under a sky, N x N cells of 256 units, with
stepped terrain, scattered pillars, trees of brushes and a few buildings,
where most places see most of the area.

  genmap.py --kind open --size N [--seed S] [--districts K] -o out.map

The map names the archives "vorq.wad;example.wad" (written by kzmakewad).
Grid maps have about 16 brushes a room, so --rows 56 --cols 56 gives
~50 000; open maps about 1.2 brushes a cell (--size 16 ~300), and --slabs K
multiplies most of them without changing the compiled level (--size 12
--slabs 20 ~3 000).
"""
import argparse
import math
import random
import sys

CELL = 512      # grid spacing of the rooms
WALL = 8        # half thickness of walls, floors and ceilings
HEIGHT = 256    # room height
DOOR_W = 48     # half width of a doorway
DOOR_H = 128    # doorway height


def axes(normal):
    """Texture axes of the 220 format for an axial face normal."""
    ax = max(range(3), key=lambda i: abs(normal[i]))
    if ax == 2:
        return (1, 0, 0), (0, -1, 0)
    if ax == 0:
        return (0, 1, 0), (0, 0, -1)
    return (1, 0, 0), (0, 0, -1)


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


class MapWriter:
    def __init__(self, fmt, slabs=1):
        self.fmt = fmt
        self.slabs = slabs
        self.out = []
        self.brushes = 0

    def side(self, pts, normal, tex):
        p0, p1, p2 = pts
        # The plane of three points has the normal (p0 - p1) x (p2 - p1);
        # order them so it faces out of the brush.
        if dot(cross(sub(p0, p1), sub(p2, p1)), normal) < 0:
            p0, p2 = p2, p0
        pt = " ".join("( %d %d %d )" % p for p in (p0, p1, p2))
        if self.fmt == "220":
            u, v = axes(normal)
            return "%s %s [ %d %d %d 0 ] [ %d %d %d 0 ] 0 1 1" % (pt, tex, *u, *v)
        return "%s %s 0 0 0 1 1" % (pt, tex)

    def box(self, mins, maxs, tex):
        x0, y0, z0 = mins
        x1, y1, z1 = maxs
        if isinstance(tex, str):
            tex = [tex] * 6
        faces = [
            (((x1, y0, z0), (x1, y1, z0), (x1, y1, z1)), (1, 0, 0)),
            (((x0, y0, z0), (x0, y0, z1), (x0, y1, z1)), (-1, 0, 0)),
            (((x0, y1, z0), (x0, y1, z1), (x1, y1, z1)), (0, 1, 0)),
            (((x0, y0, z0), (x1, y0, z0), (x1, y0, z1)), (0, -1, 0)),
            (((x0, y0, z1), (x1, y0, z1), (x1, y1, z1)), (0, 0, 1)),
            (((x0, y0, z0), (x0, y1, z0), (x1, y1, z0)), (0, 0, -1)),
        ]
        self.brushes += 1
        lines = ["{"] + [self.side(p, n, t) for (p, n), t in zip(faces, tex)] + ["}"]
        return "\n".join(lines)

    def column(self, mins, maxs, tex):
        """A box built as `slabs` brushes stacked in z, the way walls are
        often built in editors; the touching faces vanish in the CSG and
        the side faces merge again, so the level stays the same size."""
        z0, z1 = mins[2], maxs[2]
        k = max(1, min(self.slabs, z1 - z0))
        cuts = [z0 + (z1 - z0) * i // k for i in range(k + 1)]
        return [self.box((mins[0], mins[1], a), (maxs[0], maxs[1], b), tex) for a, b in zip(cuts, cuts[1:])]

    def entity(self, keys, brushes=()):
        text = ["{"] + ['"%s" "%s"' % kv for kv in keys] + list(brushes) + ["}"]
        self.out.append("\n".join(text))


def door_centre(lo, hi, r, c):
    """Where the doorway of a wall lies: staggered from wall to wall, so
    that no sight line runs straight down a whole row of rooms."""
    return (lo + hi) // 2 + 128 * ((r + 2 * c) % 3 - 1)


def wall_pieces(lo, hi, fixed_lo, fixed_hi, along_x, door, tex, w):
    """A wall from lo to hi along one axis, fixed_lo..fixed_hi across it,
    with a doorway centred at `door` unless it is None."""
    def b(a0, a1, z0, z1):
        if along_x:
            return w.column((a0, fixed_lo, z0), (a1, fixed_hi, z1), tex)
        return w.column((fixed_lo, a0, z0), (fixed_hi, a1, z1), tex)
    if door is None:
        return b(lo, hi, 0, HEIGHT)
    mid = door
    return b(lo, mid - DOOR_W, 0, HEIGHT) + b(mid + DOOR_W, hi, 0, HEIGHT) + \
        b(mid - DOOR_W, mid + DOOR_W, DOOR_H, HEIGHT)


def generate(rows, cols, fmt, example, slabs=1):
    w = MapWriter(fmt, slabs)
    world = []
    ents = []
    sky_cell = (rows - 1, cols - 1) if example else None
    for r in range(rows):
        for c in range(cols):
            x0, y0 = c * CELL, r * CELL
            x1, y1 = x0 + CELL, y0 + CELL
            floor_tex = "FLOOR_TILE"
            world.append(w.box((x0 - WALL, y0 - WALL, -2 * WALL), (x1 + WALL, y1 + WALL, 0), floor_tex))
            ceil_tex = "SKY" if (r, c) == sky_cell else "CEIL_PLAIN"
            world.append(w.box((x0 - WALL, y0 - WALL, HEIGHT), (x1 + WALL, y1 + WALL, HEIGHT + 2 * WALL), ceil_tex))
            # West wall (x = x0) and south wall (y = y0); the outer east and
            # north walls close the grid.
            west_door = door_centre(y0 - WALL, y1 + WALL, r, c) if c > 0 else None
            south_door = door_centre(x0 - WALL, x1 + WALL, c, r + 1) if r > 0 else None
            world += wall_pieces(y0 - WALL, y1 + WALL, x0 - WALL, x0 + WALL, False, west_door, "STONE_WALL", w)
            world += wall_pieces(x0 - WALL, x1 + WALL, y0 - WALL, y0 + WALL, True, south_door, "BRICK_RED", w)
            if c == cols - 1:
                world += wall_pieces(y0 - WALL, y1 + WALL, x1 - WALL, x1 + WALL, False, None, "STONE_WALL", w)
            if r == rows - 1:
                world += wall_pieces(x0 - WALL, x1 + WALL, y1 - WALL, y1 + WALL, True, None, "BRICK_RED", w)
            cx, cy = x0 + CELL // 2, y0 + CELL // 2
            # A pillar, and stairs along the north side of the room.
            world += w.column((x0 + 96, y0 + 96, 0), (x0 + 128, y0 + 128, HEIGHT), "WOOD_CRATE")
            for s in range(4):
                world.append(w.box((x0 + 200 + 32 * s, y1 - 120, 0), (x0 + 232 + 32 * s, y1 - 40, 16 * (s + 1)), "WOOD_CRATE"))
            ents.append([("classname", "light"), ("origin", "%d %d %d" % (cx, cy, HEIGHT - 40)), ("_light", "255 255 255 300")])
            # Doors in every third inner west doorway.
            if c > 0 and ((r + c) % 3 == 0 or (example and (r, c) == (0, 1))):
                door = w.box((x0 - 4, west_door - DOOR_W, 0), (x0 + 4, west_door + DOOR_W, DOOR_H), "METAL_DOOR")
                ents.append(([("classname", "func_door"), ("angle", "-1"), ("speed", "100")], [door]))
    if example:
        # A func_wall crate, a pool of water, a clip brush before a stair and a button texture.
        ents.append(([("classname", "func_wall")], [w.box((300, 300, 0), (340, 340, 40), "WOOD_CRATE")]))
        wx, wy = CELL + 40, 200
        world.append(w.box((wx, wy, 0), (wx + 160, wy + 160, 48), "!WATER_BLUE"))
        world.append(w.box((200, CELL - 160, 0), (328, CELL - 124, 80), "CLIP"))
        world.append(w.box((CELL - 24, 40, 48), (CELL - 8, 72, 80), "+0BUTTON"))
        ents.append([("classname", "light"), ("origin", "%d %d %d" % (CELL // 2, CELL // 2, 64)),
                     ("_light", "255 200 160 200")])
    w.entity([("classname", "worldspawn"), ("mapversion", "220" if fmt == "220" else "0"),
              ("wad", "vorq.wad;example.wad"), ("message", "kz example level")][0:] if fmt == "220" else
             [("classname", "worldspawn"), ("wad", "vorq.wad;example.wad")], world)
    w.entity([("classname", "info_player_start"), ("origin", "%d %d %d" % (CELL // 2 - 100, CELL // 2, 40)), ("angle", "0")])
    for e in ents:
        if isinstance(e, tuple):
            w.entity(e[0], e[1])
        else:
            w.entity(e)
    return "// Generated by bench/genmap.py\n" + "\n".join(w.out) + "\n", w.brushes


OPEN_CELL = 256     # terrain cell of the open kind
OPEN_STEP = 24      # terrain step height
OPEN_BASE = -64     # bottom of the terrain
OPEN_SKY = 1024     # height of the sky above the lowest ground


def terrain_heights(size, rng):
    """Terrain levels 0..5 per cell: two rolling waves with random phases,
    cut into steps, so the ground rises and falls in terraces."""
    p = [rng.uniform(0, 2 * math.pi) for _ in range(4)]
    h = []
    for j in range(size):
        row = []
        for i in range(size):
            v = 2.5 + 1.6 * math.sin(i * 0.41 + p[0]) * math.cos(j * 0.23 + p[1]) + \
                1.1 * math.sin((i + j) * 0.29 + p[2]) + 0.6 * math.cos((i - 2 * j) * 0.17 + p[3])
            row.append(max(0, min(5, int(round(v)))))
        h.append(row)
    return h


def generate_open(size, fmt, seed, slabs=1, districts=0):
    """An outdoor area of size x size cells, sealed by outer walls and a sky
    ceiling. With `slabs` the terrain, pillars, trunks and building walls are
    stacks of brushes (more brushes, the same level). With `districts` N,
    walls up to the sky cut the area into districts of N x N cells, each
    wall between two districts with one doorway, so that a place sees its
    own district and parts of its neighbours rather than the whole area."""
    w = MapWriter(fmt, slabs)
    rng = random.Random(seed)
    world = []
    ents = []
    extent = size * OPEN_CELL
    height = terrain_heights(size, rng)
    ground = lambda i, j: OPEN_STEP * height[j][i]
    # Terrain: each run of cells of one level along x is one box.
    for j in range(size):
        i = 0
        while i < size:
            k = i
            while k + 1 < size and height[j][k + 1] == height[j][i]:
                k += 1
            world += w.column((i * OPEN_CELL, j * OPEN_CELL, OPEN_BASE),
                              ((k + 1) * OPEN_CELL, (j + 1) * OPEN_CELL, ground(i, j)), "FLOOR_TILE")
            i = k + 1
    # Outer walls and the sky.
    top = OPEN_SKY
    t = 16
    world.append(w.box((-t, -t, OPEN_BASE - t), (extent + t, extent + t, OPEN_BASE), "STONE_WALL"))
    world.append(w.box((-t, -t, top), (extent + t, extent + t, top + t), "SKY"))
    world.append(w.box((-t, -t, OPEN_BASE), (0, extent + t, top), "STONE_WALL"))
    world.append(w.box((extent, -t, OPEN_BASE), (extent + t, extent + t, top), "STONE_WALL"))
    world.append(w.box((0, -t, OPEN_BASE), (extent, 0, top), "STONE_WALL"))
    world.append(w.box((0, extent, OPEN_BASE), (extent, extent + t, top), "STONE_WALL"))

    if districts:
        for k in range(districts, size, districts):
            pos = k * OPEN_CELL
            for seg in range(0, size, districts):
                a0, a1 = seg * OPEN_CELL, min(size, seg + districts) * OPEN_CELL
                door = min(size - 1, seg + districts // 2)
                g0, g1 = door * OPEN_CELL + 80, door * OPEN_CELL + 176
                for along_y in (True, False):
                    # The wall at x = pos (along y) or y = pos (along x).
                    floor = max(ground(k - 1, door), ground(k, door)) if along_y else \
                        max(ground(door, k - 1), ground(door, k))
                    for lo, hi, z0 in ((a0, g0, OPEN_BASE), (g1, a1, OPEN_BASE), (g0, g1, floor + 160)):
                        if along_y:
                            world += w.column((pos - 8, lo, z0), (pos + 8, hi, top), "STONE_WALL")
                        else:
                            world += w.column((lo, pos - 8, z0), (hi, pos + 8, top), "STONE_WALL")
    used = [[False] * size for _ in range(size)]
    # A few buildings of 2 x 2 to 3 x 2 cells: walls with a doorway and a
    # window, an upper floor and a flat roof.
    wanted = max(1, size * size // 80)
    for _ in range(20 * wanted):
        if wanted == 0:
            break
        bw, bd = rng.choice([(2, 2), (3, 2), (2, 3)])
        bi, bj = rng.randrange(1, size - bw - 1), rng.randrange(1, size - bd - 1)
        if any(used[y][x] for y in range(bj - 1, bj + bd + 1) for x in range(bi - 1, bi + bw + 1)):
            continue
        wanted -= 1
        for y in range(bj, bj + bd):
            for x in range(bi, bi + bw):
                used[y][x] = True
        floor = max(ground(x, y) for y in range(bj, bj + bd) for x in range(bi, bi + bw))
        x0, y0 = bi * OPEN_CELL + 32, bj * OPEN_CELL + 32
        x1, y1 = (bi + bw) * OPEN_CELL - 32, (bj + bd) * OPEN_CELL - 32
        storey = 128
        roof = floor + 2 * storey
        world.append(w.box((x0, y0, OPEN_BASE), (x1, y1, floor), "FLOOR_TILE"))
        world.append(w.box((x0, y0, roof), (x1, y1, roof + 16), "CEIL_PLAIN"))
        world.append(w.box((x0 + 16, y0 + 16, floor + storey), (x1 - 96, y1 - 16, floor + storey + 8), "WOOD_CRATE"))
        mid = (x0 + x1) // 2
        # South wall with a doorway, north wall with a window, plain sides.
        world += w.column((x0, y0, floor), (mid - 40, y0 + 16, roof), "BRICK_RED")
        world += w.column((mid + 40, y0, floor), (x1, y0 + 16, roof), "BRICK_RED")
        world.append(w.box((mid - 40, y0, floor + 112), (mid + 40, y0 + 16, roof), "BRICK_RED"))
        world.append(w.box((x0, y1 - 16, floor), (x1, y1, floor + storey + 32), "BRICK_RED"))
        world.append(w.box((x0, y1 - 16, floor + storey + 96), (x1, y1, roof), "BRICK_RED"))
        world.append(w.box((x0, y1 - 16, floor + storey + 32), (mid - 48, y1, floor + storey + 96), "BRICK_RED"))
        world.append(w.box((mid + 48, y1 - 16, floor + storey + 32), (x1, y1, floor + storey + 96), "BRICK_RED"))
        world += w.column((x0, y0 + 16, floor), (x0 + 16, y1 - 16, roof), "STONE_WALL")
        world += w.column((x1 - 16, y0 + 16, floor), (x1, y1 - 16, roof), "STONE_WALL")
        ents.append([("classname", "light"), ("origin", "%d %d %d" % (mid, (y0 + y1) // 2, floor + 64)),
                     ("_light", "255 255 255 200")])
    # Pillars and trees on the free cells, placed at random within the cell.
    for j in range(size):
        for i in range(size):
            if used[j][i]:
                continue
            g = ground(i, j)
            roll = rng.random()
            ox = i * OPEN_CELL + 8 * rng.randrange(8, 24)
            oy = j * OPEN_CELL + 8 * rng.randrange(8, 24)
            if roll < 0.14:
                s = rng.choice([16, 24, 32])
                world += w.column((ox - s, oy - s, OPEN_BASE), (ox + s, oy + s, g + 32 * rng.randrange(4, 12)),
                                  "STONE_WALL")
            elif roll < 0.30:
                trunk = g + 32 * rng.randrange(3, 6)
                world += w.column((ox - 12, oy - 12, OPEN_BASE), (ox + 12, oy + 12, trunk), "WOOD_CRATE")
                for level, half in enumerate((64, 48, 24)):
                    z = trunk + 32 * level
                    world.append(w.box((ox - half, oy - half, z), (ox + half, oy + half, z + 32), "WOOD_CRATE"))
            elif roll < 0.33:
                ents.append([("classname", "light"), ("origin", "%d %d %d" % (ox, oy, g + 256)), ("_light", "255 255 255 400")])
    w.entity([("classname", "worldspawn"), ("mapversion", "220" if fmt == "220" else "0"),
              ("wad", "vorq.wad;example.wad"), ("message", "kz open level")] if fmt == "220" else
             [("classname", "worldspawn"), ("wad", "vorq.wad;example.wad")], world)
    # The start lies on the first free cell, above the ground.
    si, sj = next((i, j) for j in range(size) for i in range(size) if not used[j][i])
    w.entity([("classname", "info_player_start"),
              ("origin", "%d %d %d" % (si * OPEN_CELL + 40, sj * OPEN_CELL + 40, ground(si, sj) + 40)),
              ("angle", "0")])
    for e in ents:
        w.entity(e)
    return "// Generated by bench/genmap.py\n" + "\n".join(w.out) + "\n", w.brushes


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kind", choices=["grid", "open"], default="grid")
    ap.add_argument("--size", type=int, default=16, help="open maps: cells a side")
    ap.add_argument("--seed", type=int, default=1, help="open maps: placement of terrain and objects")
    ap.add_argument("--rows", type=int, default=2)
    ap.add_argument("--cols", type=int, default=2)
    ap.add_argument("--format", choices=["220", "classic"], default="220")
    ap.add_argument("--example", action="store_true", help="add the example map's extra features")
    ap.add_argument("--slabs", type=int, default=1, help="build walls and pillars of this many stacked brushes")
    ap.add_argument("--districts", type=int, default=0,
                    help="open maps: walls with a doorway cut the area into districts of this many cells a side")
    ap.add_argument("-o", "--output", default="-")
    a = ap.parse_args()
    if a.kind == "open":
        if a.size < 6:
            ap.error("--size must be at least 6")
        if a.districts < 0 or a.districts == 1:
            ap.error("--districts must be 0 (none) or at least 2")
        text, count = generate_open(a.size, a.format, a.seed, a.slabs, a.districts)
    else:
        text, count = generate(a.rows, a.cols, a.format, a.example, a.slabs)
    if a.output == "-":
        sys.stdout.write(text)
    else:
        with open(a.output, "w") as f:
            f.write(text)
    print("%d brushes" % count, file=sys.stderr)


if __name__ == "__main__":
    main()
