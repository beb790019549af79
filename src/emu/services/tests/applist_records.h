#pragma once

// Registrations the application list's IPC tests and message fuzzer add:
// the program C:\sys\bin\app<N>.exe for UID N*16 (N a digit), its
// registration resource, view modes and owned files.

#include <services/applist/applist.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::applist_test {

inline apa_app_registry app(u32 uid, u32 flags, std::vector<s32> view_modes = {},
                            std::vector<std::u16string> owned = {}) {
    apa_app_registry r;
    r.uid = uid;
    r.caps.flags = flags;
    r.full_name = u"C:\\sys\\bin\\app" + std::u16string(1, u'0' + (uid >> 4)) + u".exe";
    r.caption = u"App";
    r.rsc_path = guest_path(u"C:\\private\\10003a3f\\apps\\" + std::u16string(1, u'0' + (uid >> 4)) + u"_reg.rsc");
    r.land_drive = drive_c;
    r.default_screen_number = 3;
    for (s32 m : view_modes) {
        view_data v;
        v.screen_mode = m;
        r.view_datas.push_back(v);
    }
    r.ownership_list = std::move(owned);
    return r;
}

} // namespace tavrin::applist_test
