#pragma once

// Points and 3x3 matrices of the OpenVG code. Plain values; used on the
// guest OS thread only.

#include <common/types.h>

#include <cmath>

namespace tavrin::gnuVG {

// A coordinate or computed point that is not a number: the drawing or
// bounds operation in progress is abandoned, the guest call returns.
struct CoordinateIsNaN {};

inline float check_coordinate(float v) {
    if (std::isnan(v)) {
        throw CoordinateIsNaN{};
    }
    return v;
}

struct Point {
    float x = 0.0f;
    float y = 0.0f;

    Point() = default;
    Point(float px, float py)
        : x(check_coordinate(px))
        , y(check_coordinate(py)) {}
    Point(const Point &other)
        : x(check_coordinate(other.x))
        , y(check_coordinate(other.y)) {}
    Point &operator=(const Point &other) {
        x = check_coordinate(other.x);
        y = check_coordinate(other.y);
        return *this;
    }

    Point operator+(const Point &o) const { return Point(x + o.x, y + o.y); }
    Point operator-(const Point &o) const { return Point(x - o.x, y - o.y); }
    Point operator*(float s) const { return Point(x * s, y * s); }
    bool operator==(const Point &o) const { return x == o.x && y == o.y; }
    float length() const { return std::sqrt(x * x + y * y); }
};

inline float dot(const Point &a, const Point &b) { return a.x * b.x + a.y * b.y; }
inline float cross(const Point &a, const Point &b) { return a.x * b.y - a.y * b.x; }

// Row-major: a[row][column]; (a[0][2], a[1][2]) is the translation and the
// third row the projective one.
class Matrix {
public:
    float a[3][3];

    Matrix() { init_identity(); }

    void init_identity();
    void translate(float tx, float ty);
    void scale(float sx, float sy);
    void shear(float shx, float shy);
    void rotate(float radians);
    // this = A x B.
    void multiply(const Matrix &A, const Matrix &B);
    // No projective division.
    Point map_point(const Point &p) const;
    // False, and the matrix unchanged, for a determinant of 0.
    bool invert();
    bool is_affine() const { return a[2][0] == 0.0f && a[2][1] == 0.0f && a[2][2] == 1.0f; }

    // OpenVG's guest order: sx, shy, w0, shx, sy, w1, tx, ty, w2.
    void load_column_major(const float m[9]);
    void store_column_major(float m[9]) const;

    // 4x4 column-major widenings for the shaders: the projective row dropped,
    // or kept in the fourth row.
    void widen_affine(float out[16]) const;
    void widen_projective(float out[16]) const;

    bool operator==(const Matrix &o) const;
};

} // namespace tavrin::gnuVG
