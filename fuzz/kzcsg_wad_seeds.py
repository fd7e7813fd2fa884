#!/usr/bin/env python3
# Writes the seed corpus of the texture-archive fuzz target (fuzz/corpus/kzcsg_wad).
import os
import struct

def miptex(name, w, h, seed):
    out = name.encode().ljust(16, b'\0')[:16] + struct.pack('<II', w, h)
    offs, body, pos = [], b'', 40
    for m in range(4):
        offs.append(pos)
        n = (w >> m) * (h >> m)
        body += bytes(((i * 7 + seed) & 0xff) for i in range(n))
        pos += n
    pal = b'\x00\x01' + bytes((i * 3 + seed) & 0xff for i in range(768)) + b'\0\0'
    return out + struct.pack('<4I', *offs) + body + pal

def wad(lumps, magic=b'WAD3'):
    b = bytearray(magic + b'\0' * 8)
    entries = []
    for name, data in lumps:
        entries.append((len(b), len(data), name))
        b += data
    struct.pack_into('<ii', b, 4, len(lumps), len(b))
    for pos, size, name in entries:
        b += struct.pack('<iiibbbb', pos, size, size, 0x43, 0, 0, 0) + name.encode().ljust(16, b'\0')[:16]
    return bytes(b)

d = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'kzcsg_wad')
os.makedirs(d, exist_ok=True)
seeds = {
    'two_textures.wad': wad([('STONE', miptex('STONE', 16, 16, 1)), ('+0BUTTON', miptex('+0BUTTON', 16, 16, 2))]),
    'wad2_one.wad': wad([('SKY', miptex('SKY', 16, 16, 3))], b'WAD2'),
    'duplicate_names.wad': wad([('STONE', miptex('STONE', 16, 16, 1)), ('stone', miptex('STONE', 16, 16, 4))]),
    'empty.wad': wad([]),
    'list.txt': b'include /a/vorq.wad\nb.wad ; comment\n',
    'wadkey.txt': b'a.wad;;../b.wad;c:\\x\\y.wad;',
}
for name, data in seeds.items():
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
