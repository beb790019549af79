// Guest OS thread only; no shared state.

#include "libraries/vg/geometry.h"

namespace tavrin::gnuVG {

// Ones on the diagonal and zeros elsewhere, so points map to themselves and is_affine() holds.
void Matrix::init_identity() {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            a[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
}

// Multiplies on the right, so the shift happens in the matrix's current, already scaled or rotated
// axes: after scale(2, 2), translate(3, 0) adds 6 to a[0][2]. The third row is not updated, here
// or in the next three methods, which suits a matrix whose projective row is 0, 0, 1.
void Matrix::translate(float tx, float ty) {
    a[0][2] += a[0][0] * tx + a[0][1] * ty;
    a[1][2] += a[1][0] * tx + a[1][1] * ty;
}

void Matrix::scale(float sx, float sy) {
    a[0][0] *= sx;
    a[0][1] *= sy;
    a[1][0] *= sx;
    a[1][1] *= sy;
}

// Both columns depend on each other's old values, so the four entries are copied before any is
// overwritten.
void Matrix::shear(float shx, float shy) {
    const float a00 = a[0][0], a01 = a[0][1], a10 = a[1][0], a11 = a[1][1];
    a[0][0] = a00 + a01 * shy;
    a[0][1] = a00 * shx + a01;
    a[1][0] = a10 + a11 * shy;
    a[1][1] = a10 * shx + a11;
}

// From the identity, a quarter turn maps (1, 0) to (0, 1).
void Matrix::rotate(float radians) {
    const float c = std::cos(radians);
    const float s = std::sin(radians);
    const float a00 = a[0][0], a01 = a[0][1], a10 = a[1][0], a11 = a[1][1];
    a[0][0] = a00 * c + a01 * s;
    a[0][1] = -a00 * s + a01 * c;
    a[1][0] = a10 * c + a11 * s;
    a[1][1] = -a10 * s + a11 * c;
}

void Matrix::multiply(const Matrix &A, const Matrix &B) {
    // Built aside, so A or B may be this very matrix.
    float r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = A.a[i][0] * B.a[0][j] + A.a[i][1] * B.a[1][j] + A.a[i][2] * B.a[2][j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i][j] = r[i][j];
        }
    }
}

// Throws CoordinateIsNaN through the Point constructor when either result is not a number.
Point Matrix::map_point(const Point &p) const {
    return Point(a[0][0] * p.x + a[0][1] * p.y + a[0][2], a[1][0] * p.x + a[1][1] * p.y + a[1][2]);
}

bool Matrix::invert() {
    const bool affine = is_affine();
    const float det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                      a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                      a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    if (det == 0.0f) {
        return false;
    }
    const float inv = 1.0f / det;
    float r[3][3];
    r[0][0] = (a[1][1] * a[2][2] - a[1][2] * a[2][1]) * inv;
    r[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) * inv;
    r[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) * inv;
    r[1][0] = (a[1][2] * a[2][0] - a[1][0] * a[2][2]) * inv;
    r[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) * inv;
    r[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) * inv;
    r[2][0] = (a[1][0] * a[2][1] - a[1][1] * a[2][0]) * inv;
    r[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) * inv;
    r[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) * inv;
    // Rounding can leave the last entry a hair off 1, and is_affine() compares exactly, so the
    // inverse of an affine matrix gets its third row written outright.
    if (affine) {
        r[2][0] = 0.0f;
        r[2][1] = 0.0f;
        r[2][2] = 1.0f;
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i][j] = r[i][j];
        }
    }
    return true;
}

// Each run of three is one column: m[6] and m[7] land in a[0][2] and a[1][2], the translation.
void Matrix::load_column_major(const float m[9]) {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            a[r][c] = m[3 * c + r];
        }
    }
}

void Matrix::store_column_major(float m[9]) const {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            m[3 * c + r] = a[r][c];
        }
    }
}

void Matrix::widen_affine(float out[16]) const {
    // The translation sits in elements 12 and 13, and z passes through unchanged.
    const float w[16] = {a[0][0], a[1][0], 0, 0, a[0][1], a[1][1], 0, 0, 0, 0, 1, 0, a[0][2], a[1][2], 0, 1};
    for (int i = 0; i < 16; ++i) {
        out[i] = w[i];
    }
}

void Matrix::widen_projective(float out[16]) const {
    // The third row goes to elements 3, 7 and 15, so it produces the w that the projective
    // division uses.
    const float w[16] = {a[0][0], a[1][0], 0, a[2][0], a[0][1], a[1][1], 0, a[2][1],
                         0,       0,       1, 0,       a[0][2], a[1][2], 0, a[2][2]};
    for (int i = 0; i < 16; ++i) {
        out[i] = w[i];
    }
}

// Exact comparison without tolerance; a matrix holding a NaN is unequal even to itself.
bool Matrix::operator==(const Matrix &o) const {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (a[i][j] != o.a[i][j]) {
                return false;
            }
        }
    }
    return true;
}

} // namespace tavrin::gnuVG
