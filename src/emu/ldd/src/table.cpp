// The table of emulated logical device drivers and what the system is
// handed of this directory.

#include <ldd/accelerometer.h>
#include <ldd/ext_sound.h>
#include <ldd/neighbours.h>
#include <ldd/simple.h>

#include <system/hal.h>
#include <system/ldd.h>

#include <string_view>
#include <unordered_map>

namespace tavrin::ldd {

namespace {

// By the exact name the kernel asks with, which it has lower-cased.
const std::unordered_map<std::string_view, ldd_factory_function> &insts_map() {
    static const std::unordered_map<std::string_view, ldd_factory_function> table = {
        {"ext_sound_drv", &make_ext_sound_factory},
        {"gd1drv", &factory_create_mmcif_factory},
        {"ecomm", &factory_create_ecomm_factory},
        {"dhal", &factory_create_hal_factory},
        {"videodriver", &factory_create_video_driver_factory},
        {"lcd", &factory_create_lcd_driver_factory},
        {"ekeyb", &factory_create_ekeyb_factory},
        {"cameraldd", &factory_create_old_camera_factory},
        {"accelerometer", &factory_create_accelerometer_factory},
    };
    return table;
}

} // namespace

ldd_factory_function get_factory_func(const char *name) {
    if (!name) {
        return nullptr;
    }
    const auto it = insts_map().find(name);
    return it == insts_map().end() ? nullptr : it->second;
}

void add_to_neighbours(system_neighbours &n) {
    n.init_hal = &epoc::init_hal;
    n.do_hal = &epoc::do_hal;
    n.do_hal_by_data_num = &epoc::do_hal_by_data_num;
    n.ldd_factories = &get_factory_func;
}

} // namespace tavrin::ldd
