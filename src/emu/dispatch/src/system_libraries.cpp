#include <dispatch/system_libraries.h>
#include <dispatch/table.h>

#include <services/featmgr/featmgr.h>
#include <system/system.h>

namespace tavrin::dispatch {

namespace sysutils {

// The start-up state the phone reports once it is fully up.
s32 sysstartup_get_state(system *, u32) { return 203; }

} // namespace sysutils

namespace featmgr {

void feature_manager_initialize_lib(system *, u32) {}
void feature_manager_uninitialize_lib(system *, u32) {}

s32 feature_manager_feature_supported(system *sys, u32, s32 uid) {
    kernel_system *kern = sys ? sys->get_kernel_system() : nullptr;
    return kern && featmgr_server::is_feature_supported(kern, static_cast<u32>(uid)) ? 1 : 0;
}

} // namespace featmgr

void register_system_library_functions(table_builder &rows) {
    rows.add(0x1000, &sysutils::sysstartup_get_state);
    rows.add(0x1010, &featmgr::feature_manager_initialize_lib);
    rows.add(0x1011, &featmgr::feature_manager_uninitialize_lib);
    rows.add(0x1012, &featmgr::feature_manager_feature_supported);
}

} // namespace tavrin::dispatch
