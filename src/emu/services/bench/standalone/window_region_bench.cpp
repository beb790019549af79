// The visible-region walk over 50 overlapping client windows of a 240 x 320
// screen against pixman doing the same front-to-back work on the same
// rectangles: each window keeps what is left of the screen inside its
// rectangle, and that is subtracted from what is left. Both results are
// compared once before timing; the ratio of the two times is printed.

#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>
#include <services/window/screen.h>

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr int screen_w = 240;
constexpr int screen_h = 320;
constexpr int window_count = 50;

// Front first; some reach past the screen's edges.
std::vector<rect> make_rects() {
    // The fixed seed repeats the same list on every run of one build. The standard leaves the
    // distributions' algorithm open, so another standard library may give other rectangles.
    std::mt19937 rng(50);
    // With sizes from 10 to 120, a window at x = -20 and 10 wide lies wholly off the screen, while
    // one at 230 and 120 wide reaches 350. Clipping and empty results can thus both occur.
    std::uniform_int_distribution<s32> x(-20, screen_w - 10);
    std::uniform_int_distribution<s32> y(-20, screen_h - 10);
    std::uniform_int_distribution<s32> size(10, 120);
    std::vector<rect> rects;
    for (int i = 0; i < window_count; ++i) {
        rects.emplace_back(vec2(x(rng), y(rng)), vec2(size(rng), size(rng)));
    }
    return rects;
}

// Built once, on first use, and shared by both worlds, so index i means the same window on either
// side of the comparison.
const std::vector<rect> &window_rects() {
    static const std::vector<rect> rects = make_rects();
    return rects;
}

// Client windows under a top canvas, added front first.
struct window_world {
    epoc::config::screen conf;
    std::unique_ptr<epoc::screen> scr;
    std::unique_ptr<epoc::window> root;
    std::unique_ptr<epoc::window> top;
    std::vector<std::unique_ptr<epoc::canvas_base>> canvases;

    window_world() {
        epoc::config::screen_mode mode;
        mode.mode_number = 1;
        mode.size = vec2(screen_w, screen_h);
        mode.valid = true;
        conf.modes.push_back(mode);
        scr = std::make_unique<epoc::screen>(0, conf);
        root = std::make_unique<epoc::window>(nullptr, scr.get(), nullptr, epoc::window_kind::root);
        top = std::make_unique<epoc::window>(nullptr, scr.get(), root.get(), epoc::window_kind::top_canvas);
        for (const rect &r : window_rects()) {
            canvases.push_back(std::make_unique<epoc::canvas_base>(nullptr, scr.get(), top.get(),
                                                                   epoc::window_type_redraw,
                                                                   epoc::display_mode_color16ma, 0));
            epoc::canvas_base *c = canvases.back().get();
            c->flags |= epoc::canvas_base::flag_activated;
            c->set_extent(r.top, r.size);
            // The comparison by index needs each new canvas to end up behind the earlier ones,
            // because the pixman side treats entry 0 as the front.
            c->move_window(top.get(), -1);
        }
    }
    ~window_world() {
        // Children go before the windows they are linked under.
        while (!canvases.empty()) {
            // Removes the last added first; a vector's own destructor promises no order for its
            // elements.
            canvases.pop_back();
        }
    }

    // Starts a new walker with the whole screen each time. The result is left in each canvas's
    // visible_region, where results_agree reads it.
    void walk() {
        epoc::window_visible_region_calc_walker walker(rect(vec2(0, 0), vec2(screen_w, screen_h)), false);
        root->walk_tree(&walker, epoc::window_tree_walk_style::only_descendants);
        benchmark::DoNotOptimize(walker.changed.data());
    }
};

// One region per window, front first, as pixman finds them.
struct pixman_world {
    // Pixman regions are C structs that may own heap storage, so each needs one init and one fini.
    // Copying is deleted because a copied struct would share that storage and free it twice.
    std::vector<pixman_region32_t> visible;
    pixman_region32_t remaining;

    pixman_world()
        : visible(window_count) {
        for (auto &v : visible) {
            pixman_region32_init(&v);
        }
        pixman_region32_init(&remaining);
    }
    ~pixman_world() {
        for (auto &v : visible) {
            pixman_region32_fini(&v);
        }
        pixman_region32_fini(&remaining);
    }
    pixman_world(const pixman_world &) = delete;
    pixman_world &operator=(const pixman_world &) = delete;

    // Gives the same answer on every call, as remaining is reset and each visible region is
    // overwritten. For example, a front window of 100 x 50 inside the screen keeps 5000 pixels and
    // leaves 76800 - 5000 = 71800; a second window on the same rectangle then gets an empty
    // region.
    void walk() {
        pixman_box32_t screen_box{0, 0, screen_w, screen_h};
        pixman_region32_reset(&remaining, &screen_box);
        const auto &rects = window_rects();
        for (std::size_t i = 0; i < rects.size(); ++i) {
            const rect &r = rects[i];
            pixman_region32_t mine;
            pixman_region32_init_rect(&mine, r.top.x, r.top.y, static_cast<unsigned>(r.size.x),
                                      static_cast<unsigned>(r.size.y));
            pixman_region32_intersect(&visible[i], &mine, &remaining);
            // Subtracting the visible part equals subtracting the whole rectangle, since the rest
            // of it was no longer in remaining. Pixman allows the destination to be one of the
            // sources.
            pixman_region32_subtract(&remaining, &remaining, &visible[i]);
            pixman_region32_fini(&mine);
        }
    }
};

// Boxes exclude their x2 and y2 edges, so the full screen counts 240 * 320 = 76800, and an empty
// region gives 0. The boxes belong to the region and are not freed here.
s64 area_of(pixman_region32_t *r) {
    int n = 0;
    const pixman_box32_t *boxes = pixman_region32_rectangles(r, &n);
    s64 a = 0;
    for (int i = 0; i < n; ++i) {
        a += static_cast<s64>(boxes[i].x2 - boxes[i].x1) * (boxes[i].y2 - boxes[i].y1);
    }
    return a;
}

// The walk's rectangles must not overlap and must cover exactly pixman's
// region: same area, and their union equal to it.
bool results_agree() {
    window_world w;
    w.walk();
    pixman_world p;
    p.walk();
    bool ok = true;
    s64 total = 0;
    for (int i = 0; i < window_count; ++i) {
        const common::region &ours = w.canvases[static_cast<std::size_t>(i)]->visible_region;
        pixman_region32_t theirs_of_ours;
        pixman_region32_init(&theirs_of_ours);
        // Summed from the raw rectangles, so overlaps count twice: two 10 x 10 rectangles sharing
        // 20 pixels give 200 here but 180 in the union. Comparing both sums with pixman's area
        // exposes the overlap.
        s64 area = 0;
        for (const rect &r : ours.rects_) {
            area += static_cast<s64>(r.size.x) * r.size.y;
            pixman_region32_union_rect(&theirs_of_ours, &theirs_of_ours, r.top.x, r.top.y,
                                       static_cast<unsigned>(r.size.x), static_cast<unsigned>(r.size.y));
        }
        const s64 expect = area_of(&p.visible[static_cast<std::size_t>(i)]);
        const bool same_area = area == expect && area_of(&theirs_of_ours) == expect;
        // Equal areas could still lie in different places; this compares the regions themselves.
        const bool same_rects = pixman_region32_equal(&theirs_of_ours, &p.visible[static_cast<std::size_t>(i)]);
        if (!same_area || !same_rects) {
            std::fprintf(stderr, "window %d: walk area %lld in %zu rectangles, pixman area %lld%s\n", i,
                         static_cast<long long>(area), ours.rects_.size(), static_cast<long long>(expect),
                         same_rects ? "" : ", regions differ");
            // The loop goes on after a mismatch, so every differing window is reported.
            ok = false;
        }
        total += expect;
        pixman_region32_fini(&theirs_of_ours);
    }
    // If every region were empty the two sides would agree without having tested anything.
    if (ok && total == 0) {
        std::fprintf(stderr, "no window is visible: the fixture is wrong\n");
        ok = false;
    }
    return ok;
}

// The world is built outside the timed loop and no window moves, so the figure is for repeated
// walks over an unchanged tree.
void bm_visible_region_walk(benchmark::State &state) {
    window_world w;
    for (auto _ : state) {
        w.walk();
    }
}

void bm_pixman_subtract(benchmark::State &state) {
    pixman_world p;
    for (auto _ : state) {
        p.walk();
        benchmark::DoNotOptimize(pixman_region32_n_rects(&p.remaining));
    }
}

// Prints as the console reporter does and also keeps each successful run's time by benchmark name,
// for the ratio in main. A later run of the same name replaces the earlier one.
class time_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace

// The function names become the keys main looks up. No unit is set on either, so both times are in
// nanoseconds per iteration by default.
BENCHMARK(bm_visible_region_walk);
BENCHMARK(bm_pixman_subtract);

int main(int argc, char **argv) {
    if (!results_agree()) {
        std::fprintf(stderr, "visible-region walk and pixman disagree; not timing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    time_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Indexing the map adds 0 for a benchmark that did not run or failed, for instance when a
    // filter left it out; the test below then skips the ratio.
    const double ours = reporter.times["bm_visible_region_walk"];
    const double theirs = reporter.times["bm_pixman_subtract"];
    if (ours > 0 && theirs > 0) {
        std::printf("visible-region walk over %d windows: %.3g ns, pixman region subtraction %.3g ns: %.2f x pixman\n",
                    window_count, ours, theirs, ours / theirs);
    }
    benchmark::Shutdown();
    return 0;
}
