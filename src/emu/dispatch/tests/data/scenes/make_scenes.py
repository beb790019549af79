#!/usr/bin/env python3
"""Writes the scene scripts that need meshes or textures too long to type:
run it in this folder after changing one. The other scenes are written by
hand."""

import math


def floats(values):
    return " ".join(f"{v:.5g}" for v in values)


def grid(n, z=0.0, bump=0.0):
    """An n x n grid over [-1, 1]^2 as triangles: positions and normals of a
    surface bulging towards +z by `bump`."""
    pos, nrm = [], []

    def point(i, j):
        x = -1 + 2 * i / n
        y = -1 + 2 * j / n
        h = bump * (1 - x * x) * (1 - y * y)
        dx = bump * -2 * x * (1 - y * y)
        dy = bump * -2 * y * (1 - x * x)
        length = math.sqrt(dx * dx + dy * dy + 1)
        return [x, y, z + h], [-dx / length, -dy / length, 1 / length]

    for j in range(n):
        for i in range(n):
            corners = [point(i, j), point(i + 1, j), point(i + 1, j + 1), point(i, j), point(i + 1, j + 1),
                       point(i, j + 1)]
            for p, q in corners:
                pos += p
                nrm += q
    return pos, nrm


def lights():
    pos, nrm = grid(12, bump=0.6)
    with open("lights_spot_attenuation.scene", "w") as f:
        f.write(f"""# Three lights on a lit, normalised bump: a directional one, a positional
# one with attenuation and a spot; specular highlights with shininess.
size 64 64
array pos f32 {floats(pos)}
array nrm f32 {floats([v * 3 for v in nrm])}
array amb f32 0.1 0.1 0.1 1.0
array dir f32 -0.3 0.4 1.0 0.0
array red f32 0.9 0.2 0.1 1.0
array pt f32 0.6 -0.5 0.8 1.0
array green f32 0.1 0.8 0.3 1.0
array spotpos f32 -0.4 -0.4 1.5 1.0
array spotdir f32 0.2 0.2 -1.0
array blue f32 0.2 0.3 1.0 1.0
array white f32 1.0 1.0 1.0 1.0
array mdiff f32 0.7 0.7 0.7 1.0
array mspec f32 0.6 0.6 0.6 1.0
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glMatrixMode GL_PROJECTION
glOrthof -1.1 1.1 -1.1 1.1 -5.0 5.0
glMatrixMode GL_MODELVIEW
glEnable GL_LIGHTING
glEnable GL_NORMALIZE
glLightModelfv GL_LIGHT_MODEL_AMBIENT @amb
glEnable GL_LIGHT0
glLightfv GL_LIGHT0 GL_POSITION @dir
glLightfv GL_LIGHT0 GL_DIFFUSE @red
glLightfv GL_LIGHT0 GL_SPECULAR @white
glEnable GL_LIGHT1
glLightfv GL_LIGHT1 GL_POSITION @pt
glLightfv GL_LIGHT1 GL_DIFFUSE @green
glLightf GL_LIGHT1 GL_CONSTANT_ATTENUATION 0.5
glLightf GL_LIGHT1 GL_LINEAR_ATTENUATION 0.4
glLightf GL_LIGHT1 GL_QUADRATIC_ATTENUATION 0.3
glEnable GL_LIGHT2
glLightfv GL_LIGHT2 GL_POSITION @spotpos
glLightfv GL_LIGHT2 GL_SPOT_DIRECTION @spotdir
glLightf GL_LIGHT2 GL_SPOT_CUTOFF 35.0
glLightf GL_LIGHT2 GL_SPOT_EXPONENT 4.0
glLightfv GL_LIGHT2 GL_DIFFUSE @blue
glMaterialfv GL_FRONT_AND_BACK GL_DIFFUSE @mdiff
glMaterialfv GL_FRONT_AND_BACK GL_SPECULAR @mspec
glMaterialf GL_FRONT_AND_BACK GL_SHININESS 16.0
glVertexPointer 3 GL_FLOAT 0 @pos
glNormalPointer GL_FLOAT 0 @nrm
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_NORMAL_ARRAY
glDrawArrays GL_TRIANGLES 0 {len(pos) // 3}
""")
    # Two-sided colour material with rescaled normals: the grid is drawn
    # rotated so that half of it shows its back.
    pos, nrm = grid(10, bump=0.4)
    cols = []
    for k in range(len(pos) // 3):
        x, y = pos[3 * k], pos[3 * k + 1]
        cols += [(x + 1) / 2, (y + 1) / 2, 0.5, 1.0]
    with open("lights_two_side_colour_material.scene", "w") as f:
        f.write(f"""# Two-sided lighting with colour material and rescaled normals under a
# uniform scale; the bump is folded so that both faces show.
size 64 64
array pos f32 {floats(pos)}
array nrm f32 {floats(nrm)}
array col f32 {floats(cols)}
array dir f32 0.2 0.3 1.0 0.0
array back f32 0.0 0.0 -1.0 0.0
array warm f32 1.0 0.8 0.6 1.0
array cool f32 0.5 0.7 1.0 1.0
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glMatrixMode GL_PROJECTION
glOrthof -1.2 1.2 -1.2 1.2 -5.0 5.0
glMatrixMode GL_MODELVIEW
glScalef 0.9 0.9 0.9
glRotatef 60.0 0.0 1.0 0.0
glEnable GL_LIGHTING
glEnable GL_RESCALE_NORMAL
glEnable GL_COLOR_MATERIAL
glLightModelf GL_LIGHT_MODEL_TWO_SIDE 1.0
glEnable GL_LIGHT0
glLightfv GL_LIGHT0 GL_POSITION @dir
glLightfv GL_LIGHT0 GL_DIFFUSE @warm
glEnable GL_LIGHT1
glLightfv GL_LIGHT1 GL_POSITION @back
glLightfv GL_LIGHT1 GL_DIFFUSE @cool
glVertexPointer 3 GL_FLOAT 0 @pos
glNormalPointer GL_FLOAT 0 @nrm
glColorPointer 4 GL_FLOAT 0 @col
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_NORMAL_ARRAY
glEnableClientState GL_COLOR_ARRAY
glDrawArrays GL_TRIANGLES 0 {len(pos) // 3 // 2}
glRotatef 180.0 0.0 1.0 0.0
glTranslatef 0.0 0.0 0.5
glDrawArrays GL_TRIANGLES {len(pos) // 3 // 2} {len(pos) // 3 - len(pos) // 3 // 2}
""")


def fog():
    # Three strips receding from z = -1 to z = -9 in a frustum.
    pos = []
    n = 16
    for band in range(3):
        x0 = -0.9 + band * 0.62
        for i in range(n):
            z0 = -1 - 8 * i / n
            z1 = -1 - 8 * (i + 1) / n
            quad = [[x0, -0.5, z0], [x0 + 0.5, -0.5, z0], [x0 + 0.5, -0.5, z1], [x0, -0.5, z0],
                    [x0 + 0.5, -0.5, z1], [x0, -0.5, z1]]
            for p in quad:
                pos += p
    count = len(pos) // 3 // 3
    with open("fog_modes.scene", "w") as f:
        f.write(f"""# Linear, exp and exp2 fog on three floors receding into the distance.
size 64 64
array pos f32 {floats(pos)}
array fogc f32 0.7 0.7 0.8 1.0
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glMatrixMode GL_PROJECTION
glFrustumf -0.5 0.5 -0.5 0.5 1.0 10.0
glMatrixMode GL_MODELVIEW
glColor4f 0.9 0.3 0.1 1.0
glEnable GL_FOG
glFogfv GL_FOG_COLOR @fogc
glVertexPointer 3 GL_FLOAT 0 @pos
glEnableClientState GL_VERTEX_ARRAY
glFogf GL_FOG_MODE 9729.0
glFogf GL_FOG_START 1.0
glFogf GL_FOG_END 8.0
glDrawArrays GL_TRIANGLES 0 {count}
glFogf GL_FOG_MODE 2048.0
glFogf GL_FOG_DENSITY 0.25
glDrawArrays GL_TRIANGLES {count} {count}
glFogf GL_FOG_MODE 2049.0
glFogf GL_FOG_DENSITY 0.2
glDrawArrays GL_TRIANGLES {2 * count} {count}
""")


def alpha_tests():
    funcs = ["GL_NEVER", "GL_LESS", "GL_EQUAL", "GL_LEQUAL", "GL_GREATER", "GL_NOTEQUAL", "GL_GEQUAL", "GL_ALWAYS"]
    lines = []
    pos, col = [], []
    for k in range(8):
        x0 = -1 + k * 0.25
        quad = [[x0, -0.9], [x0 + 0.22, -0.9], [x0 + 0.22, 0.9], [x0, -0.9], [x0 + 0.22, 0.9], [x0, 0.9]]
        for x, y in quad:
            pos += [x, y]
            col += [0.2 + 0.1 * k, 0.8, 1.0 - 0.1 * k, (y + 0.9) / 1.8]
    for k, fn in enumerate(funcs):
        # Equality with the reference is tested on a flat alpha below.
        if fn in ("GL_EQUAL", "GL_NOTEQUAL"):
            continue
        lines.append(f"glAlphaFunc {fn} 0.4")
        lines.append(f"glDrawArrays GL_TRIANGLES {6 * k} 6")
    body = "\n".join(lines)
    with open("alpha_functions.scene", "w") as f:
        f.write(f"""# Every alpha function: vertical alpha ramps tested against 0.4, and the
# two equality tests on flat alphas equal to and apart from the reference.
size 64 32
array pos f32 {floats(pos)}
array col f32 {floats(col)}
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glEnable GL_ALPHA_TEST
glVertexPointer 2 GL_FLOAT 0 @pos
glColorPointer 4 GL_FLOAT 0 @col
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_COLOR_ARRAY
{body}
glDisableClientState GL_COLOR_ARRAY
glColor4f 0.9 0.9 0.2 0.5
glAlphaFunc GL_EQUAL 0.5
glDrawArrays GL_TRIANGLES 12 3
glAlphaFunc GL_NOTEQUAL 0.5
glDrawArrays GL_TRIANGLES 15 3
glColor4f 0.2 0.9 0.9 0.25
glAlphaFunc GL_EQUAL 0.5
glDrawArrays GL_TRIANGLES 30 3
glAlphaFunc GL_NOTEQUAL 0.5
glDrawArrays GL_TRIANGLES 33 3
""")


def texture_rgba(n):
    texels = []
    for y in range(n):
        for x in range(n):
            texels += [(x * 255) // (n - 1), (y * 255) // (n - 1), ((x + y) * 37) % 256, 64 + ((x * 3 + y * 5) * 29) % 192]
    return texels


def quads(count, columns, rows):
    pos, tex = [], []
    w = 2 / columns
    h = 2 / rows
    for k in range(count):
        x0 = -1 + (k % columns) * w + 0.02
        y0 = -1 + (k // columns) * h + 0.02
        x1, y1 = x0 + w - 0.04, y0 + h - 0.04
        for x, y, s, t in [(x0, y0, 0, 0), (x1, y0, 1, 0), (x1, y1, 1, 1), (x0, y0, 0, 0), (x1, y1, 1, 1),
                           (x0, y1, 0, 1)]:
            pos += [x, y]
            tex += [s, t]
    return pos, tex


TEXTURE_SETUP = """glGenTextures 1 @names
glBindTexture GL_TEXTURE_2D 1
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_NEAREST
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_NEAREST
glTexImage2D GL_TEXTURE_2D 0 GL_RGBA 4 4 0 GL_RGBA GL_UNSIGNED_BYTE @texels
"""


def env_modes():
    pos, tex = quads(6, 3, 2)
    col = []
    for k in range(6):
        col += [0.9, 0.6 - 0.05 * k, 0.3 + 0.1 * k, 0.5 + 0.08 * k] * 6
    modes = ["GL_ADD", "GL_MODULATE", "GL_DECAL", "GL_BLEND", "GL_REPLACE"]
    lines = []
    for k, mode in enumerate(modes):
        lines.append(f"glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE {mode}")
        lines.append(f"glDrawArrays GL_TRIANGLES {6 * k} 6")
    body = "\n".join(lines)
    with open("texture_env_modes.scene", "w") as f:
        f.write(f"""# The five classic texture environments over vertex colours with an RGBA
# texture (DECAL on RGBA keeps the fragment's alpha), shown through
# blending; the last quad shows REPLACE on an RGB texture.
size 96 64
array pos f32 {floats(pos)}
array tex f32 {floats(tex)}
array col f32 {floats(col)}
array names u32 0 0
array texels u8 {" ".join(str(v) for v in texture_rgba(4))}
array rgb u8 {" ".join(str(v) for i, v in enumerate(texture_rgba(4)) if i % 4 != 3)}
array envc f32 0.2 0.9 0.4 0.6
glClearColor 0.1 0.1 0.1 1.0
glClear GL_COLOR_BUFFER_BIT
glEnable GL_BLEND
glBlendFunc GL_SRC_ALPHA GL_ONE_MINUS_SRC_ALPHA
{TEXTURE_SETUP}glEnable GL_TEXTURE_2D
glTexEnvfv GL_TEXTURE_ENV GL_TEXTURE_ENV_COLOR @envc
glVertexPointer 2 GL_FLOAT 0 @pos
glTexCoordPointer 2 GL_FLOAT 0 @tex
glColorPointer 4 GL_FLOAT 0 @col
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_TEXTURE_COORD_ARRAY
glEnableClientState GL_COLOR_ARRAY
{body}
glPixelStorei GL_UNPACK_ALIGNMENT 1
glTexImage2D GL_TEXTURE_2D 0 GL_RGB 4 4 0 GL_RGB GL_UNSIGNED_BYTE @rgb
glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_REPLACE
glDrawArrays GL_TRIANGLES 30 6
""")


def combine():
    pos, tex = quads(6, 3, 2)
    col = []
    for k in range(6):
        col += [0.8, 0.5, 0.2 + 0.1 * k, 0.9] * 6
    bump = []
    for y in range(4):
        for x in range(4):
            bump += [128 + 30 * (x - 1), 128 + 30 * (y - 1), 230, 255]
    with open("texture_combine.scene", "w") as f:
        f.write(f"""# COMBINE on two units: DOT3 against the primary colour, a crossbar source
# from unit 0 read by unit 1, INTERPOLATE with the constant colour,
# SUBTRACT, ADD_SIGNED, and RGB_SCALE 2.
size 96 64
array pos f32 {floats(pos)}
array tex f32 {floats(tex)}
array col f32 {floats(col)}
array names u32 0 0
array texels u8 {" ".join(str(v) for v in texture_rgba(4))}
array bump u8 {" ".join(str(v) for v in bump)}
array envc f32 0.3 0.6 0.9 0.5
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glGenTextures 2 @names
glActiveTexture GL_TEXTURE0
glBindTexture GL_TEXTURE_2D 1
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_NEAREST
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_NEAREST
glTexImage2D GL_TEXTURE_2D 0 GL_RGBA 4 4 0 GL_RGBA GL_UNSIGNED_BYTE @texels
glEnable GL_TEXTURE_2D
glTexEnvfv GL_TEXTURE_ENV GL_TEXTURE_ENV_COLOR @envc
glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_COMBINE
glActiveTexture GL_TEXTURE1
glBindTexture GL_TEXTURE_2D 2
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_NEAREST
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_NEAREST
glTexImage2D GL_TEXTURE_2D 0 GL_RGBA 4 4 0 GL_RGBA GL_UNSIGNED_BYTE @bump
glEnable GL_TEXTURE_2D
glTexEnvfv GL_TEXTURE_ENV GL_TEXTURE_ENV_COLOR @envc
glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_COMBINE
glVertexPointer 2 GL_FLOAT 0 @pos
glColorPointer 4 GL_FLOAT 0 @col
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_COLOR_ARRAY
glClientActiveTexture GL_TEXTURE0
glTexCoordPointer 2 GL_FLOAT 0 @tex
glEnableClientState GL_TEXTURE_COORD_ARRAY
glClientActiveTexture GL_TEXTURE1
glTexCoordPointer 2 GL_FLOAT 0 @tex
glEnableClientState GL_TEXTURE_COORD_ARRAY
# 1: unit 0 modulates, unit 1 takes DOT3 of its bump and the primary colour.
glActiveTexture GL_TEXTURE0
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_MODULATE
glActiveTexture GL_TEXTURE1
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_DOT3_RGB
glTexEnvi GL_TEXTURE_ENV GL_SRC0_RGB GL_TEXTURE
glTexEnvi GL_TEXTURE_ENV GL_SRC1_RGB GL_PRIMARY_COLOR
glDrawArrays GL_TRIANGLES 0 6
# 2: crossbar, unit 1 interpolates unit 0's texture and the constant by its own alpha.
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_INTERPOLATE
glTexEnvi GL_TEXTURE_ENV GL_SRC0_RGB GL_TEXTURE0
glTexEnvi GL_TEXTURE_ENV GL_SRC1_RGB GL_CONSTANT
glTexEnvi GL_TEXTURE_ENV GL_SRC2_RGB GL_TEXTURE
glTexEnvi GL_TEXTURE_ENV GL_OPERAND2_RGB GL_SRC_ALPHA
glDrawArrays GL_TRIANGLES 6 6
# 3: subtract the previous from the bump, doubled.
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_SUBTRACT
glTexEnvi GL_TEXTURE_ENV GL_SRC0_RGB GL_TEXTURE
glTexEnvi GL_TEXTURE_ENV GL_SRC1_RGB GL_PREVIOUS
glTexEnvi GL_TEXTURE_ENV GL_RGB_SCALE 2
glDrawArrays GL_TRIANGLES 12 6
# 4: add signed with a one-minus operand.
glTexEnvi GL_TEXTURE_ENV GL_RGB_SCALE 1
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_ADD_SIGNED
glTexEnvi GL_TEXTURE_ENV GL_OPERAND1_RGB GL_ONE_MINUS_SRC_COLOR
glDrawArrays GL_TRIANGLES 18 6
# 5: DOT3_RGBA, alpha included.
glTexEnvi GL_TEXTURE_ENV GL_OPERAND1_RGB GL_SRC_COLOR
glTexEnvi GL_TEXTURE_ENV GL_SRC1_RGB GL_PRIMARY_COLOR
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_DOT3_RGBA
glDrawArrays GL_TRIANGLES 24 6
# 6: modulated alpha with ALPHA_SCALE 2 and RGB_SCALE 2 on a replace.
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_RGB GL_REPLACE
glTexEnvi GL_TEXTURE_ENV GL_SRC0_RGB GL_PREVIOUS
glTexEnvi GL_TEXTURE_ENV GL_COMBINE_ALPHA GL_MODULATE
glTexEnvi GL_TEXTURE_ENV GL_RGB_SCALE 2
glTexEnvi GL_TEXTURE_ENV GL_ALPHA_SCALE 2
glEnable GL_BLEND
glBlendFunc GL_SRC_ALPHA GL_ONE_MINUS_SRC_ALPHA
glDrawArrays GL_TRIANGLES 30 6
""")


def projective():
    pos, tex = [], []
    for x, y, s, t, q in [(-0.9, -0.9, 0, 0, 1), (0.9, -0.9, 2, 0, 2), (0.9, 0.9, 2, 2, 2), (-0.9, -0.9, 0, 0, 1),
                          (0.9, 0.9, 2, 2, 2), (-0.9, 0.9, 0, 1, 1)]:
        pos += [x, y]
        tex += [s, t, 0, q]
    with open("texture_matrix_q.scene", "w") as f:
        f.write(f"""# Projective texture coordinates (q not 1) through a texture matrix that
# scales and shifts them.
size 64 64
array pos f32 {floats(pos)}
array tex f32 {floats(tex)}
array names u32 0 0
array texels u8 {" ".join(str(v) for v in texture_rgba(4))}
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
{TEXTURE_SETUP}glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MIN_FILTER GL_LINEAR
glTexParameteri GL_TEXTURE_2D GL_TEXTURE_MAG_FILTER GL_LINEAR
glEnable GL_TEXTURE_2D
glTexEnvi GL_TEXTURE_ENV GL_TEXTURE_ENV_MODE GL_REPLACE
glMatrixMode GL_TEXTURE
glTranslatef 0.1 0.05 0.0
glScalef 0.8 0.9 1.0
glMatrixMode GL_MODELVIEW
glVertexPointer 2 GL_FLOAT 0 @pos
glTexCoordPointer 4 GL_FLOAT 0 @tex
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_TEXTURE_COORD_ARRAY
glDrawArrays GL_TRIANGLES 0 6
""")


def palette():
    # Two palette matrices blended per vertex; the reference blends on the CPU.
    import math as m
    a = m.radians(20)
    m0 = [[m.cos(a), m.sin(a), 0, 0], [-m.sin(a), m.cos(a), 0, 0], [0, 0, 1, 0], [-0.3, 0.1, 0, 1]]
    m1 = [[0.8, 0, 0, 0], [0, 1.2, 0, 0], [0, 0, 1, 0], [0.35, -0.1, 0, 1]]

    def apply(mat, p):
        return [sum(mat[c][r] * p[c] for c in range(4)) for r in range(4)]

    pos, idx, wts, blended, col = [], [], [], [], []
    n = 8
    for j in range(n):
        for i in range(n):
            for (u, v) in [(i, j), (i + 1, j), (i + 1, j + 1), (i, j), (i + 1, j + 1), (i, j + 1)]:
                x = -0.8 + 1.6 * u / n
                y = -0.8 + 1.6 * v / n
                w1 = (x + 0.8) / 1.6
                p = [x, y, 0, 1]
                q0, q1 = apply(m0, p), apply(m1, p)
                blended += [(1 - w1) * q0[k] + w1 * q1[k] for k in range(3)]
                pos += [x, y, 0]
                idx += [0, 1]
                wts += [1 - w1, w1]
                col += [int(255 * u / n), int(255 * v / n), 128, 255]
    count = len(pos) // 3
    flat = lambda mat: floats([mat[c][r] for c in range(4) for r in range(4)])
    common = f"""size 64 64
array col u8 {" ".join(str(v) for v in col)}
glClearColor 0.0 0.0 0.0 1.0
glClear GL_COLOR_BUFFER_BIT
glColorPointer 4 GL_UNSIGNED_BYTE 0 @col
glEnableClientState GL_VERTEX_ARRAY
glEnableClientState GL_COLOR_ARRAY
"""
    with open("matrix_palette.scene", "w") as f:
        f.write(f"""# Vertices blended between two palette matrices by their weights. Mesa's
# OpenGL ES 1.1 has no matrix palette: the reference draws the same
# vertices blended on the CPU.
reference matrix_palette_cpu.reference
{common}array pos f32 {floats(pos)}
array idx u8 {" ".join(str(v) for v in idx)}
array wts f32 {floats(wts)}
array m0 f32 {flat(m0)}
array m1 f32 {flat(m1)}
glMatrixMode GL_MATRIX_PALETTE_OES
glCurrentPaletteMatrixOES 0
glLoadMatrixf @m0
glCurrentPaletteMatrixOES 1
glLoadMatrixf @m1
glMatrixMode GL_MODELVIEW
glEnable GL_MATRIX_PALETTE_OES
glVertexPointer 3 GL_FLOAT 0 @pos
glMatrixIndexPointerOES 2 GL_UNSIGNED_BYTE 0 @idx
glWeightPointerOES 2 GL_FLOAT 0 @wts
glEnableClientState GL_MATRIX_INDEX_ARRAY_OES
glEnableClientState GL_WEIGHT_ARRAY_OES
glDrawArrays GL_TRIANGLES 0 {count}
""")
    with open("matrix_palette_cpu.reference", "w") as f:
        f.write(f"""# The matrix palette scene with its vertices blended on the CPU.
{common}array pos f32 {floats(blended)}
glVertexPointer 3 GL_FLOAT 0 @pos
glDrawArrays GL_TRIANGLES 0 {count}
""")


lights()
palette()
fog()
alpha_tests()
env_modes()
combine()
projective()
