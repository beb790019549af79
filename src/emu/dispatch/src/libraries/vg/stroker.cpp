// Guest OS thread only: the stroker record below is process-wide and
// unlocked.

#include "libraries/vg/stroker.h"

#include <common/log.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tavrin::gnuVG {

namespace {

constexpr float pi_f = 3.14159265358979f;
// Subpath buffers kept between strokes (256 KiB each).
constexpr std::size_t kept_vertex_floats = std::size_t{1} << 16;
constexpr std::size_t kept_indices = std::size_t{1} << 16;

// Builds the outline of one subpath at a time. Points arrive through on_point, each straight piece
// becomes a quad plus a join to the quad before it, and on_end closes or caps the subpath and
// passes the buffers to the consumer. Indices count from zero in each subpath, and vertices holds
// two floats for each counted vertex.
struct stroker {
    bool new_subpath = true;
    float width = 1.0f;
    float miter_limit = 4.0f;
    u32 cap_style = 0x1700;
    u32 join_kind = 1;
    // What is left of dash[dash_index]. Neither is reset when a subpath starts, so the pattern
    // runs on from one subpath into the next.
    float dash_remaining = 0.0f;
    // The join the next piece makes with the one before it: 0 none, 1 miter, 2 round, 3 bevel.
    u32 next_join = 0;
    u32 vertex_count = 0;
    // Left and right end corners of the piece before the current one.
    u32 previous_end[2] = {};
    Point current;
    Point last_direction;
    Point first_direction;
    Point subpath_start;
    u64 dash_index = 0;
    // Vertex indices of the latest quad, in the order left start, left end, right start, right
    // end, with left and right as seen along the direction of travel.
    u32 current_quad[4] = {};
    u32 first_quad[4] = {};
    u32 pieces_in_subpath = 0;
    u64 pieces = 0;
    // Once set, it lasts until the next get_stroke_shape, and points and subpath ends are ignored
    // meanwhile.
    bool stopped = false;
    std::vector<float> vertices;
    std::vector<u32> indices;
    std::vector<float> dash;
    // Borrowed from the caller of get_stroke_shape, and set only while that call runs.
    const stroke_consumer *consumer = nullptr;

    // False once the stroke has made too many pieces; logged once.
    bool count_piece() {
        if (stopped) {
            return false;
        }
        // The cap itself is still allowed; the piece after it stops the stroke.
        if (++pieces > max_stroke_pieces) {
            stopped = true;
            LOG_ERROR(hle_dispatcher, "Stroke stopped after {} pieces", max_stroke_pieces);
            return false;
        }
        return true;
    }

    u32 push_vertice(const Point &p) {
        vertices.push_back(p.x);
        vertices.push_back(p.y);
        return vertex_count++;
    }
    void push_triangle(u32 a, u32 b, u32 c) {
        indices.push_back(a);
        indices.push_back(b);
        indices.push_back(c);
    }
    Point vertex(u32 i) const { return Point(vertices[2 * i], vertices[2 * i + 1]); }
    void set_vertex(u32 i, const Point &p) {
        vertices[2 * i] = p.x;
        vertices[2 * i + 1] = p.y;
    }

    void push_segment_outline_triangles(const Point &n, const Point &delta) {
        const u32 a = vertex_count;
        // Saved before current_quad is overwritten, because add_join needs the end corners of the
        // older piece. For the first piece of a subpath these are leftovers, which a next_join of
        // 0 keeps from being used.
        previous_end[0] = current_quad[1];
        previous_end[1] = current_quad[3];
        current_quad[0] = a;
        current_quad[1] = a + 1;
        current_quad[2] = a + 2;
        current_quad[3] = a + 3;
        // One piece is the bulk of a stroke: its corners and triangles go
        // in with one growth check each, not one per value.
        const Point left = current + n;
        const Point right = current - n;
        const Point corners[4] = {left, left + delta, right, right + delta};
        const std::size_t v = vertices.size();
        vertices.resize(v + 8);
        float *to = vertices.data() + v;
        for (const Point &p : corners) {
            *to++ = p.x;
            *to++ = p.y;
        }
        vertex_count += 4;
        const std::size_t i = indices.size();
        indices.resize(i + 6);
        u32 *tri = indices.data() + i;
        tri[0] = a;
        tri[1] = a + 1;
        tri[2] = a + 2;
        tri[3] = a + 1;
        tri[4] = a + 3;
        tri[5] = a + 2;
        ++pieces_in_subpath;
    }

    // Fills the arc from vertex first to vertex last around centre, turning by the signed angle.
    // The radius and start angle come from first, and the existing last vertex ends the arc, so
    // the fan meets the quads without a crack.
    void add_round_fan(const Point &centre, u32 first, u32 last, float angle) {
        const Point offset = vertex(first) - centre;
        const float r = offset.length();
        const float a0 = std::atan2(offset.y, offset.x);
        // Steps of at most 15 degrees: a quarter turn gives 6 triangles and a half-circle cap 12.
        // The small subtraction keeps rounding in the division from adding one more step to an
        // exact multiple.
        const float steps = std::ceil(std::fabs(angle) / (pi_f / 12.0f) - 1e-4f);
        const u32 k = std::max(1u, static_cast<u32>(steps));
        const u32 c = push_vertice(centre);
        u32 previous = first;
        for (u32 i = 1; i <= k; ++i) {
            u32 next = last;
            if (i != k) {
                const float a = a0 + static_cast<float>(i) * angle / static_cast<float>(k);
                next = push_vertice(centre + Point(std::cos(a), std::sin(a)) * r);
            }
            // The order follows the sign of the turn, so that fan triangles wind the same way as
            // those of the quads.
            if (angle < 0.0f) {
                push_triangle(previous, next, c);
            } else {
                push_triangle(previous, c, next);
            }
            previous = next;
        }
    }

    // Fills the wedge between the previous piece and the one just pushed. It must run after
    // push_segment_outline_triangles, which sets previous_end and current_quad, and before current
    // moves on, since current is still the corner point here.
    void add_join(const Point &direction) {
        const u32 j = next_join;
        if (j == 0) {
            // The first piece has nothing to join. Its direction and corners are kept for the
            // closing join or the starting cap.
            first_direction = direction;
            std::copy(current_quad, current_quad + 4, first_quad);
        } else {
            const float theta = std::atan2(cross(last_direction, direction), dot(last_direction, direction));
            // Pieces in a straight line already meet edge to edge. A negative angle is a right
            // turn with y up, which opens the gap on the left: going from (1, 0) to (0, -1) gives
            // a cross product of -1, so the left corners are joined.
            if (theta != 0.0f) {
                const bool left_outer = theta < 0.0f;
                const u32 outer_previous = left_outer ? previous_end[0] : previous_end[1];
                const u32 outer_current = left_outer ? current_quad[0] : current_quad[2];
                if (j == 2) {
                    add_round_fan(current, outer_previous, outer_current, theta);
                } else {
                    const u32 c = push_vertice(current);
                    if (left_outer) {
                        push_triangle(outer_previous, outer_current, c);
                    } else {
                        push_triangle(outer_previous, c, outer_current);
                    }
                    if (j == 1) {
                        // phi is half the angle between the two pieces, and 1 / sin(phi) is the
                        // miter length over the stroke width. A 90 degree turn gives about 1.41
                        // and is drawn under a limit of 4; a 160 degree turn gives about 5.76 and
                        // stays a bevel.
                        const float phi = (pi_f - std::fabs(theta)) * 0.5f;
                        const float ratio = 1.0f / std::sin(phi);
                        // Negated so that a limit that is not a number lets the miter through;
                        // stroke_reach counts on this.
                        if (!(ratio > miter_limit)) {
                            // The triangle names the tip before it exists, so no other vertex may
                            // be pushed between here and the push_vertice below.
                            const u32 m = vertex_count;
                            if (left_outer) {
                                push_triangle(outer_previous, m, outer_current);
                            } else {
                                push_triangle(outer_previous, outer_current, m);
                            }
                            const float len = last_direction.length();
                            const Point unit = last_direction * (1.0f / len);
                            // The tip lies half the width times cot(phi) beyond the outer corner,
                            // along the previous piece. For a right angle that is exactly half the
                            // width.
                            push_vertice(vertex(outer_previous) + unit * (ratio * width * 0.5f * std::cos(phi)));
                        }
                    }
                }
            }
        }
        // Further dash pieces of the same line fall back to a bevel, which draws nothing as their
        // direction is unchanged. on_point sets the wanted join again once the line is done.
        next_join = 3;
        last_direction = direction;
    }

    void create_segment_outline(const Point &point) {
        Point d = point - current;
        float length = d.length();
        // A point on top of the last one has no direction, and the division by length below needs
        // a nonzero value.
        if (length == 0.0f || stopped) {
            return;
        }
        // The left normal, scaled to half the stroke width.
        const Point n = Point(-d.y, d.x) * (width / length * 0.5f);
        if (dash.empty()) {
            if (!count_piece()) {
                return;
            }
            push_segment_outline_triangles(n, d);
            add_join(d);
            current = current + d;
            return;
        }
        const Point unit = d * (1.0f / length);
        while (length > 0.0f) {
            if (!count_piece()) {
                return;
            }
            // Takes the shorter of the line and the current dash element. With a pattern of 10, 5
            // and a line of 12, the first step draws 10, the second spends 2 in the gap, and the
            // remaining 3 of the gap carry over to the next line.
            const float step = std::min(length, dash_remaining);
            const Point piece = unit * step;
            dash_remaining -= step;
            // Odd elements are gaps, and the dash after a gap must not be joined to the one before
            // it.
            if (dash_index % 2 == 1) {
                next_join = 0;
            } else if (step > 0.0f) {
                push_segment_outline_triangles(n, piece);
                add_join(unit);
            }
            while (dash_remaining <= 0.0f) {
                // Elements of zero length advance the pattern without shortening the line. A
                // pattern made only of zeros would turn here forever, so each advance counts
                // towards the piece cap.
                if (!count_piece()) {
                    return;
                }
                dash_index = (dash_index + 1) % dash.size();
                dash_remaining += dash[dash_index];
            }
            current = current + piece;
            const float left = length - step;
            if (step > 0.0f && left == length) {
                return; // the pieces are too small to shorten the line
            }
            length = left;
        }
    }

    void on_point(const Point &p, bool is_move) {
        if (stopped) {
            return;
        }
        if (is_move) {
            new_subpath = true;
        }
        if (new_subpath) {
            new_subpath = false;
            current = subpath_start = p;
            // The previous subpath was handed over in on_end, so its storage can be reused.
            vertices.clear();
            indices.clear();
            vertex_count = 0;
            pieces_in_subpath = 0;
            next_join = 0;
            return;
        }
        create_segment_outline(p);
        // Until a piece is made, the next one is the subpath's first: the
        // corners kept are another subpath's (or stroke's), and a join to
        // them would name vertices this one does not have.
        next_join = pieces_in_subpath > 0 ? join_kind : 0;
    }

    void on_end(bool closed) {
        new_subpath = true;
        if (stopped) {
            return;
        }
        if (closed && pieces_in_subpath > 0) {
            // Draws the closing line, or nothing if the path already came back to its start.
            create_segment_outline(subpath_start);
            if (dash.empty() && !stopped) {
                next_join = join_kind;
                // The closing join treats the last piece as the previous one and the first piece
                // as the current one, so add_join can serve unchanged.
                previous_end[0] = current_quad[1];
                previous_end[1] = current_quad[3];
                std::copy(first_quad, first_quad + 4, current_quad);
                add_join(first_direction);
            }
        } else if (!closed && dash.empty() && pieces_in_subpath > 0 && first_direction.length() != 0.0f &&
                   last_direction.length() != 0.0f) {
            // A square cap adds no triangles: it pushes the outer corners out by half the width.
            // This also works when first and last quad are the same, as the start uses corners 0
            // and 2 and the end 1 and 3.
            if (cap_style == 0x1702) {
                const Point back = first_direction * (-(width * 0.5f) / first_direction.length());
                const Point ahead = last_direction * ((width * 0.5f) / last_direction.length());
                set_vertex(first_quad[0], vertex(first_quad[0]) + back);
                set_vertex(first_quad[2], vertex(first_quad[2]) + back);
                set_vertex(current_quad[1], vertex(current_quad[1]) + ahead);
                set_vertex(current_quad[3], vertex(current_quad[3]) + ahead);
            } else if (cap_style == 0x1701) {
                // Both half circles turn by plus pi: from left to right behind the start, and from
                // right to left ahead of the end.
                add_round_fan(subpath_start, first_quad[0], first_quad[2], pi_f);
                add_round_fan(current, current_quad[3], current_quad[1], pi_f);
            }
        }
        next_join = 0;
        // The pointers handed over are good only during the call, since the next subpath refills
        // the same buffers. A subpath in which the stroke stopped is not handed over.
        if (!indices.empty() && !stopped) {
            (*consumer)(StrokeData{vertices.data(), indices.data(), vertex_count, indices.size()});
        }
    }
};

// Ends a stroke however it ends: no consumer is kept, and a large path's
// buffers go back.
struct stroke_end {
    stroker &s;
    ~stroke_end() {
        // As a destructor this also runs when an exception unwinds the stroke, so the long-lived
        // record does not keep a pointer to the caller's consumer.
        s.consumer = nullptr;
        release_reserving(s.vertices, kept_vertex_floats);
        release_reserving(s.indices, kept_indices);
    }
    // Fresh storage reserved, not filled: the buffers grow by size, so a
    // value-initialised replacement only cleared memory the next stroke
    // overwrites.
    template <typename T>
    static void release_reserving(std::vector<T> &scratch, std::size_t keep) {
        if (scratch.capacity() > keep) {
            std::vector<T> fresh;
            fresh.reserve(keep);
            // The large storage moves into fresh and is freed at the end of this block.
            fresh.swap(scratch);
        }
    }
};

// The area widened by what an undashed stroke draws around a point of its
// path: half the width beside a piece and for round joins and caps, a square
// cap's corner at half the width times the square root of two, a miter's tip
// at most the miter limit times half the width. None when that is no number.
std::optional<visible_area> stroke_reach(const visible_area &area, float width, float miter_limit) {
    if (std::isnan(miter_limit)) {
        return std::nullopt; // every miter is drawn, however long
    }
    // The floor of 1.5 covers the square cap's corner, at about 1.41 half widths. A width of 4
    // with a miter limit of 4 reaches 8 user units.
    const float reach = 0.5f * std::fabs(width) * std::max(1.5f, miter_limit);
    visible_area out = area;
    const auto &m = area.to_target.a;
    // The absolute sums bound how far an offset of up to reach on both user axes can move a point
    // in the target. With a plain scale of 2, a reach of 8 adds 16 pixels.
    out.margin_x = area.margin_x + reach * (std::fabs(m[0][0]) + std::fabs(m[0][1]));
    out.margin_y = area.margin_y + reach * (std::fabs(m[1][0]) + std::fabs(m[1][1]));
    if (!std::isfinite(out.margin_x) || !std::isfinite(out.margin_y)) {
        return std::nullopt;
    }
    return out;
}

stroker &the_stroker() {
    static stroker s;
    return s;
}

} // namespace

void get_stroke_shape(const SimplifiedPath &path, const stroke_params &params, const stroke_consumer &consumer) {
    stroker &s = the_stroker();
    s.new_subpath = true;
    s.width = params.width;
    s.miter_limit = params.miter_limit;
    s.cap_style = params.cap_style;
    if (params.join_style >= 0x1800 && params.join_style <= 0x1802) {
        // Maps 0x1800, 0x1801 and 0x1802 to 1, 2 and 3, leaving 0 to mean no join.
        s.join_kind = params.join_style - 0x17FF;
    }
    s.dash.assign(params.dash_pattern.begin(), params.dash_pattern.end());
    s.dash_index = 0;
    s.pieces = 0;
    s.stopped = false;
    s.consumer = &consumer;
    if (!s.dash.empty()) {
        float sum = 0.0f;
        for (float v : s.dash) {
            sum += v;
        }
        float phase = std::isfinite(params.dash_phase) ? params.dash_phase : 0.0f;
        if (sum > 0.0f && std::isfinite(sum)) {
            // fmod keeps the sign of the phase, so a negative one is lifted by one period: with a
            // sum of 15, a phase of -3 becomes 12.
            phase = std::fmod(phase, sum);
            if (phase < 0.0f) {
                phase += sum;
            }
        }
        // Negative elements can lead the phase round more than once; each
        // round takes the positive sum off, so a few rounds end it.
        for (u64 steps = 0; phase > s.dash[s.dash_index] && steps < 4 * s.dash.size() + 4; ++steps) {
            phase -= s.dash[s.dash_index];
            s.dash_index = (s.dash_index + 1) % s.dash.size();
        }
        // For the pattern 10, 5 and a phase of 12, the loop leaves element 1 with 2 used up, so
        // the stroke starts with 3 units of gap. A phase equal to an element leaves 0, which the
        // first step of a line skips past.
        s.dash_remaining = s.dash[s.dash_index] - phase;
    }
    s.next_join = 0;
    s.vertices.clear();
    s.indices.clear();
    s.vertex_count = 0;
    s.pieces_in_subpath = 0;
    const Point tolerance = params.tolerance;
    // A stroke that stopped at its piece cap flattens no further.
    flatten_budget budget;
    std::optional<visible_area> reach;
    if (params.area && s.dash.empty()) {
        // Only miters depend on the limit; for other joins 1.0 is passed and the floor in
        // stroke_reach decides.
        reach = stroke_reach(*params.area, s.width, s.join_kind == 1 ? s.miter_limit : 1.0f);
        // The budget points into reach, which therefore has to live until process_path is done.
        budget.area = reach ? &*reach : nullptr;
    }
    const auto flattened_point = [&](const Point &p) {
        s.on_point(p, false);
        if (s.stopped) {
            // With no budget left, flatten_curve stops splitting and only runs off the pieces on
            // its stack, which on_point ignores.
            budget.left = 0;
        }
    };
    // Declared before the walk so that its cleanup runs however process_path is left.
    const stroke_end end{s};
    path.process_path([&](const Point &p, bool is_move) { s.on_point(p, is_move); },
                      [&](bool closed) { s.on_end(closed); },
                      [&](const Point &p0, const Point &c1, const Point &c2, const Point &p3) {
                          if (s.stopped) {
                              // The stop may have come from a straight line or a closing line,
                              // which do not pass through flattened_point.
                              budget.left = 0;
                          }
                          flatten_curve(tolerance, p0, c1, c2, p3, budget, flattened_point);
                      });
}

} // namespace tavrin::gnuVG
