// Guest OS thread only: filling and stroking use process-wide scratch
// state.

#include "libraries/vg/path.h"
#include "libraries/vg/fill.h"
#include "libraries/vg/stroker.h"
#include "libraries/vg/tess/tess.h"

#include <kernel/state_archive.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace tavrin::gnuVG {

namespace {
// The six ids must stay contiguous, since vgGetParameterVectorSize tests them as one range.
constexpr int path_format = 0x1600;
constexpr int path_datatype = 0x1601;
constexpr int path_scale = 0x1602;
constexpr int path_bias = 0x1603;
constexpr int path_num_segments = 0x1604;
constexpr int path_num_coords = 0x1605;
} // namespace

Path::Path(Context *context, s32 type, float s, float b, u32 caps)
    : Object(context)
    , datatype(type)
    , scale(s)
    , bias(b)
    , capabilities(caps) {}

// Outside a fill the pointer is null, because vgDrawPath clears it when the fill ends, so
// delete_tess is regularly called with null here.
Path::~Path() { tess::delete_tess(tessellator); }

u32 Path::element_size(s32 type) {
    switch (type) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
    case 3:
        return 4;
    default:
        return 0;
    }
}

u64 Path::coordinates_of(const u8 *cmds, u64 count) {
    u64 total = 0;
    for (u64 i = 0; i < count; ++i) {
        total += coordinates_of_command(cmds[i]);
    }
    return total;
}

float Path::convert(const void *data, u64 index) const {
    const u8 *at = static_cast<const u8 *>(data) + index * element_size(datatype);
    float v = 0.0f;
    switch (datatype) {
    case 0:
        v = static_cast<float>(*reinterpret_cast<const s8 *>(at));
        break;
    case 1: {
        s16 s;
        std::memcpy(&s, at, 2);
        v = static_cast<float>(s);
        break;
    }
    case 2: {
        s32 s;
        std::memcpy(&s, at, 4);
        v = static_cast<float>(s);
        break;
    }
    default:
        std::memcpy(&v, at, 4);
        break;
    }
    return std::fma(v, scale, bias);
}

void Path::vgClearPath() {
    // Clearing keeps the capacity of the vectors, and so storage_memory is left as it is.
    commands.clear();
    coordinates.clear();
    segment_starts.clear();
    changed = true;
}

bool Path::room_for(u64 count) {
    // The two cases keep the unsigned subtraction from wrapping once the path is full; a full path
    // still accepts a count of 0. With 262,100 segments held, 44 more fit and 45 are refused.
    if (commands.size() >= max_segments ? count > 0 : count > max_segments - commands.size()) {
        context->set_error(vg::out_of_memory_error);
        return false;
    }
    return true;
}

bool Path::vgAppendPathData(u64 count, const u8 *cmds, const void *data) {
    if (!room_for(count)) {
        return false;
    }
    changed = true;
    // With an unknown datatype the size of the input cannot be told, so nothing is read or stored,
    // and the call still returns true.
    if (element_size(datatype) == 0) {
        return true;
    }
    // Room for all of it first (growing by doubling), charged before it is
    // taken: a refusal or an allocation that fails leaves the three vectors
    // in step.
    const auto room = [](const auto &v, u64 more) -> u64 {
        // Gives the capacity to reserve. With size 10 and capacity 16, 4 more stay at 16, while 10
        // more need 20 and get 32. Reserving only the exact size would reallocate on nearly each
        // small append.
        return v.size() + more > v.capacity() ? std::max<u64>(v.size() + more, 2 * v.capacity()) : v.capacity();
    };
    const u64 command_room = room(commands, count);
    const u64 start_room = room(segment_starts, count);
    const u64 coordinate_room = room(coordinates, coordinates_of(cmds, count));
    // The amount is the whole new capacity of the three vectors, not the growth: room for 100
    // segments and 200 coordinates is 100 + 800 + 800 = 1700 bytes.
    if (!context->charge(storage_memory, command_room * sizeof(u8) + start_room * sizeof(u64) +
                                             coordinate_room * sizeof(float))) {
        return false;
    }
    commands.reserve(command_room);
    segment_starts.reserve(start_room);
    coordinates.reserve(coordinate_room);
    u64 taken = 0;
    for (u64 i = 0; i < count; ++i) {
        commands.push_back(cmds[i]);
        // The start is recorded before the segment's own coordinates go in. Commands taking 2, 0
        // and 6 coordinates, appended to an empty path, get starts 0, 2 and 2, with 8 coordinates
        // in all.
        segment_starts.push_back(coordinates.size());
        const u32 c = coordinates_of_command(cmds[i]);
        for (u32 k = 0; k < c; ++k) {
            coordinates.push_back(convert(data, taken++));
        }
    }
    return true;
}

bool Path::modify_range_valid(s32 first, s32 count) {
    // The sum is formed in unsigned arithmetic, where overflow is defined, and then read as
    // signed. A first of 2147483647 with a count of 1 wraps to a negative end and is refused.
    const s64 end = static_cast<s64>(static_cast<s32>(static_cast<u32>(first) + static_cast<u32>(count)));
    if (first < 0 || static_cast<u64>(commands.size()) < static_cast<u64>(end) || end < 0) {
        context->set_error(vg::illegal_argument_error);
        return false;
    }
    return true;
}

u64 Path::coordinates_in(s32 first, s32 count) const {
    u64 total = 0;
    // The range is cut off at the last stored segment, and the 64-bit index keeps first + count
    // from overflowing. The first index must not be negative.
    for (s64 k = first; k < static_cast<s64>(first) + count && k < static_cast<s64>(commands.size()); ++k) {
        const u64 begin = segment_starts[k];
        // A segment ends where the next one starts, and the last one ends with the coordinate
        // array. Starts 0, 2, 2 with 8 coordinates give lengths 2, 0 and 6.
        const u64 end = k + 1 < static_cast<s64>(segment_starts.size()) ? segment_starts[k + 1] : coordinates.size();
        total += end - begin;
    }
    return total;
}

// The range is not checked here: callers need modify_range_valid first, and the data must hold as
// many elements as coordinates_in reports for the same range. Only values are replaced; commands
// and starts stay, so a segment cannot change its kind or length.
void Path::vgModifyPathCoords(s32 first, s32 count, const void *data) {
    changed = true;
    u64 taken = 0;
    for (s64 k = first; k < static_cast<s64>(first) + count; ++k) {
        const u64 begin = segment_starts[k];
        const u64 end = k + 1 < static_cast<s64>(segment_starts.size()) ? segment_starts[k + 1] : coordinates.size();
        for (u64 i = begin; i < end; ++i) {
            coordinates[i] = convert(data, taken++);
        }
    }
}

// Rebuilds the simplified form and the corners only after a change. Anything that reads either of
// them has to call this first and stop when it returns false.
bool Path::bring_up_to_date() {
    if (!changed) {
        return true;
    }
    simplified.simplify_path(commands.data(), coordinates.data(), commands.size(), coordinates.size());
    // An arc becomes several curves: the simplified form is charged once
    // it is known, and dropped when the budget cannot hold it.
    if (!context->charge(simplified_memory, simplified.segments.capacity() * sizeof(SimplifiedPath::Segment))) {
        // Swapping with an empty vector gives the memory back, which clear() would not do. The
        // changed flag stays set, so the next use tries again.
        std::vector<SimplifiedPath::Segment>().swap(simplified.segments);
        simplified_memory.release();
        return false;
    }
    const Point &mn = simplified.bounds_min;
    const Point &mx = simplified.bounds_max;
    // The smallest and largest corners come first, and vgPathBounds relies on that. The other two
    // are needed because a rotating or skewing matrix can move any of the four to the edge of the
    // transformed box.
    corners[0] = Point(mn.x, mn.y);
    corners[1] = Point(mx.x, mx.y);
    corners[2] = Point(mx.x, mn.y);
    corners[3] = Point(mn.x, mx.y);
    changed = false;
    return true;
}

void Path::vgPathBounds(float out[4]) {
    if (!bring_up_to_date()) {
        std::fill(out, out + 4, 0.0f);
        return;
    }
    // The result is origin and size, not two corners: a box from (1, 2) to (4, 6) gives 1, 2, 3,
    // 4.
    out[0] = corners[0].x;
    out[1] = corners[0].y;
    out[2] = corners[1].x - corners[0].x;
    out[3] = corners[1].y - corners[0].y;
}

void Path::vgPathTransformedBounds(float out[4]) {
    if (!bring_up_to_date()) {
        std::fill(out, out + 4, 0.0f);
        return;
    }
    // The conversion matrix is chosen before the corners go through the context, so the box comes
    // out in surface space whatever mode was in force.
    context->select_conversion_matrix(Context::path_user_to_surface);
    float box[4];
    context->transform_bounding_box(corners, box);
    out[0] = box[0];
    out[1] = box[1];
    out[2] = box[2] - box[0];
    out[3] = box[3] - box[1];
}

void Path::vgDrawPath_reset_tesselator() {
    // Each fill starts with a fresh tessellator, so no contour or result of an earlier one carries
    // over. The new pointer can be null, which vgDrawPath tests.
    tess::delete_tess(tessellator);
    tessellator = new_pooled_tessellator();
}

namespace {
struct tessellator_release {
    // A reference to the path's own member, so that the member itself is cleared and neither ~Path
    // nor the next reset deletes the same tessellator again.
    tess::tessellator *&t;
    ~tessellator_release() {
        tess::delete_tess(t);
        t = nullptr;
    }
};

// The triangles a fill emits on the calling process's account, twice over:
// the draw copies them into the driver's buffers.
struct fill_charge {
    Context &context;
    common::host_memory_charge memory;

    // A static function with a user pointer, in the form set_emitted_budget takes. 1000 bytes held
    // by the tessellator ask for 2000 on the account.
    static bool allow(void *user, u64 held_bytes) {
        auto *self = static_cast<fill_charge *>(user);
        return self->memory.hold(self->context.memory_account(), 2 * held_bytes);
    }
};

// One eighth of a device pixel: through the matrix that draws the path and
// the surface's scale.
Point device_tolerance(const Context &c) {
    Matrix m = c.user_matrix(c.conversion_mode());
    const float s = c.surface_scale();
    Matrix scaled;
    scaled.scale(s, s);
    Matrix device;
    device.multiply(scaled, m);
    return calculate_pixelsize(device);
}

// Where a fill lands: the path's matrix after the pre-translation, into
// the current target's pixels; none for a projective or unusable matrix.
std::optional<visible_area> fill_area(const Context &c) {
    // Both this and device_tolerance read the conversion mode in force, so the caller must select
    // the mode before vgDrawPath.
    const Matrix &m = c.user_matrix(c.conversion_mode());
    const float *pre = c.pre_translation_values();
    if (!m.is_affine() || !std::isfinite(pre[0]) || !std::isfinite(pre[1])) {
        return std::nullopt;
    }
    for (const auto &row : m.a) {
        for (const float v : row) {
            // A single NaN or infinite entry would make any test against the target's edges
            // meaningless, so the fill then goes without an area.
            if (!std::isfinite(v)) {
                return std::nullopt;
            }
        }
    }
    visible_area area;
    area.to_target = m;
    area.to_target.translate(pre[0], pre[1]);
    s32 width = 0, height = 0;
    c.get_pixelsize(width, height);
    area.width = static_cast<float>(width);
    area.height = static_cast<float>(height);
    return area;
}
} // namespace

void Path::vgDrawPath_fill_regular(const GraphicState &state) {
    // Asks for triangles with two floats per vertex under the odd winding rule. The shape must
    // already have been put in by tesselate_fill_shape.
    if (!tessellator ||
        !tess::tesselate(tessellator, tess::winding_odd, tess::element_polygons, 3, 2, nullptr)) {
        // A fill too large to hold draws nothing and says so; the pool
        // gets the tessellator's memory back, and the next fill starts anew.
        if (tess::out_of_memory(tessellator)) {
            context->set_error(vg::out_of_memory_error);
        }
        return;
    }
    const float *vertices = tess::get_vertices(tessellator);
    const u32 *elements = tess::get_elements(tessellator);
    const int vertex_count = tess::get_vertex_count(tessellator);
    const int element_count = tess::get_element_count(tessellator);
    // An empty shape is no error; there is just nothing to draw.
    if (!vertices || !elements || element_count == 0) {
        return;
    }
    context->use_pipeline(state, Context::pipeline_regular, vg::fill_path, 0);
    // A vertex is two floats, hence 8 bytes. The arrays belong to the tessellator, so the draw has
    // to finish with them before it is released.
    context->setup_buffers_and_descriptors(state.driver, vertices, static_cast<u64>(vertex_count) * 8, 0, nullptr,
                                           0, 0);
    // The element count is in triangles, the draw takes indices: 10 triangles are 30 indices.
    context->render_elements(state, elements, element_count * 3);
}

// Fill and stroke are independent bits of the mode. The fill goes first, so that the stroke lies
// on top of it.
void Path::vgDrawPath(const GraphicState &state, u32 modes) {
    if (!bring_up_to_date()) {
        return;
    }
    if (modes & vg::fill_path) {
        vgDrawPath_reset_tesselator();
        // Without a tessellator the fill is skipped, and a requested stroke is still drawn.
        if (tessellator) {
            // What the tessellator emits is charged while the fill lasts.
            fill_charge emitted{*context, {}};
            // The tessellator keeps a pointer to this local. It is declared before the release
            // guard and so destroyed after it, which keeps the budget alive until the tessellator
            // is gone.
            tess::set_emitted_budget(tessellator, {&fill_charge::allow, &emitted});
            // The draw copies the triangles out: the tessellator's memory
            // goes back to the pool at once, however the fill ends, and no
            // filled path keeps a large one.
            const tessellator_release release{tessellator};
            const std::optional<visible_area> area = fill_area(*context);
            tesselate_fill_shape(tessellator, simplified, device_tolerance(*context), area ? &*area : nullptr);
            vgDrawPath_fill_regular(state);
        }
    }
    if (modes & vg::stroke_path) {
        // The pipeline is selected once, ahead of the callback, which then only supplies buffers
        // and draws.
        context->use_pipeline(state, Context::pipeline_regular, vg::stroke_path, 0);
        stroke_params params;
        params.width = context->get_stroke_width();
        params.miter_limit = context->get_miter_limit();
        params.cap_style = context->get_cap_style();
        params.join_style = context->get_join_style();
        params.dash_pattern = context->get_dash_pattern();
        params.dash_phase = context->get_dash_phase();
        params.tolerance = device_tolerance(*context);
        const std::optional<visible_area> area = fill_area(*context);
        // Points into the local optional, which therefore has to outlive the get_stroke_shape
        // call. Null means that no usable area is known.
        params.area = area ? &*area : nullptr;
        get_stroke_shape(simplified, params, [&](const StrokeData &d) {
            if (d.vertex_count == 0) {
                return;
            }
            context->setup_buffers_and_descriptors(state.driver, d.vertices, d.vertex_count * 8, 0, nullptr, 0, 0);
            // Here the count is already in indices, unlike the tessellator's count of triangles.
            context->render_elements(state, d.indices, static_cast<s32>(d.index_count));
        });
    }
    // Passes on the untransformed corners. It is reached even if the fill failed, but not when the
    // simplified form was refused.
    context->calculate_bounding_box(corners);
}

void Path::vgSetParameterf(int parameter, float value) {
    switch (parameter) {
    case path_scale:
        // Scale and bias are applied when coordinates are converted, so a new value affects only
        // data appended or modified later. What is stored does not change, and the path needs no
        // new simplification.
        scale = value;
        break;
    case path_bias:
        bias = value;
        break;
    case path_format:
    case path_datatype:
    case path_num_segments:
    case path_num_coords:
        context->set_error(vg::illegal_argument_error);
        break;
    default:
        break;
    }
}

void Path::vgSetParameteri(int, int) { context->set_error(vg::illegal_argument_error); }

void Path::vgSetParameterfv(int parameter, int count, const float *values) {
    if (count == 1) {
        vgSetParameterf(parameter, values[0]);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Path::vgSetParameteriv(int parameter, int count, const int *values) {
    if (count == 1) {
        // A single integer goes through the float setter, so scale and bias can be set this way
        // although vgSetParameteri refuses them.
        vgSetParameterf(parameter, static_cast<float>(values[0]));
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

float Path::vgGetParameterf(int parameter) {
    if (parameter == path_scale) {
        return scale;
    }
    if (parameter == path_bias) {
        return bias;
    }
    context->set_error(vg::illegal_argument_error);
    return 0.0f;
}

int Path::vgGetParameteri(int parameter) {
    switch (parameter) {
    case path_format:
        return 0;
    case path_datatype:
        return datatype;
    case path_num_segments:
        return static_cast<int>(commands.size());
    case path_num_coords:
        // Counts the stored floats, so a segment without coordinates adds to the segment count but
        // not to this one.
        return static_cast<int>(coordinates.size());
    default:
        context->set_error(vg::illegal_argument_error);
        return 0;
    }
}

int Path::vgGetParameterVectorSize(int parameter) {
    if (parameter >= path_format && parameter <= path_num_coords) {
        return 1;
    }
    context->set_error(vg::illegal_argument_error);
    return 0;
}

void Path::vgGetParameterfv(int parameter, int count, float *out) {
    if (count == 1) {
        out[0] = vgGetParameterf(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Path::vgGetParameteriv(int parameter, int count, int *out) {
    if (count == 1) {
        out[0] = vgGetParameteri(parameter);
        return;
    }
    context->set_error(vg::illegal_argument_error);
}

void Path::snapshot_state(kernel::state_archive &archive) {
    // When saving, this holds the present charge to be written; when loading, the visit below
    // replaces it with the saved one. The order of the visits is the layout of the saved state.
    common::host_memory_hold storage = storage_memory.held();
    archive.visit(commands);
    archive.visit(coordinates);
    archive.visit(segment_starts);
    archive(datatype, scale, bias, capabilities);
    archive.visit(storage);
    if (archive.is_loading()) {
        // The segments are the saved ones, and so is their charge; room
        // grown since goes, so that the charge covers what is kept.
        commands.shrink_to_fit();
        coordinates.shrink_to_fit();
        segment_starts.shrink_to_fit();
        storage_memory.restore(storage);
        // The simplified form and the corners are not saved, so they must be rebuilt from the
        // loaded segments at the next use.
        changed = true;
    }
}

} // namespace tavrin::gnuVG
