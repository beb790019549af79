// The screen's side of direct screen access: visible regions recomputed
// and passed on to the accesses, and aborts of all of them. Kernel lock
// held; the timing thread holds the screen mutex too.

#include <services/window/screen.h>

#include <services/window/classes/dsa.h>
#include <services/window/classes/winuser.h>
#include <services/window/classes/wsobj.h>

#include <vector>

namespace tavrin::epoc {

namespace {

class dsa_abort_walker : public window_tree_walker {
public:
    std::vector<dsa *> found;

    std::uint32_t do_it(window *win) override {
        auto *canvas = win->kind == window_kind::client ? dynamic_cast<canvas_base *>(win) : nullptr;
        if (canvas) {
            found.insert(found.end(), canvas->active_dsas.begin(), canvas->active_dsas.end());
        }
        return 0;
    }
};

} // namespace

void screen::recalculate_visible_regions(bool mark_dirty) {
    flags &= ~flag_visible_regions_stale;
    if (!root) {
        return;
    }
    window_visible_region_calc_walker walker(rect(vec2(0, 0), current_mode().size), mark_dirty);
    root->walk_tree(&walker, window_tree_walk_style::only_descendants);
    for (window *win : walker.changed) {
        auto *canvas = static_cast<canvas_base *>(win);
        // An abort takes the access off the window's list.
        const std::vector<dsa *> accesses = canvas->active_dsas;
        for (dsa *d : accesses) {
            d->visible_region_changed(canvas->visible_region);
        }
        // Every later change is told at once; a report still scheduled
        // holds them back until it runs.
        canvas->report_visiblity_change(false);
    }
}

void screen::need_update_visible_regions(bool stale) {
    if (!stale) {
        flags &= ~flag_visible_regions_stale;
        return;
    }
    flags |= flag_visible_regions_stale;
    if (dsa_usage > 0) {
        recalculate_visible_regions(false);
    }
}

void screen::abort_all_dsas(int reason) {
    if (!root) {
        return;
    }
    dsa_abort_walker walker;
    root->walk_tree(&walker, window_tree_walk_style::only_descendants);
    for (dsa *d : walker.found) {
        d->abort(reason);
    }
}

} // namespace tavrin::epoc
