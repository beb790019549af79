#pragma once

// What the patched SysStartup and FeatureManager exports lead to. The first
// argument is the guest's r0, which none of them uses.

#include <common/types.h>

namespace tavrin {
class system;
}

namespace tavrin::dispatch::sysutils {
s32 sysstartup_get_state(system *sys, u32 unused);
}

namespace tavrin::dispatch::featmgr {
void feature_manager_initialize_lib(system *sys, u32 unused);
void feature_manager_uninitialize_lib(system *sys, u32 unused);
// 1 when the feature manager server knows the feature, else 0.
s32 feature_manager_feature_supported(system *sys, u32 unused, s32 uid);
} // namespace tavrin::dispatch::featmgr
