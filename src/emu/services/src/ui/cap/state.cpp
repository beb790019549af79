// Screen-group wishes and the screen mode they choose, the status pane's
// property, the key-block mode, the default front-end processor and the
// input language.
//
// Threads: the OS thread under the kernel lock; the token registry of the
// status-pane callbacks has its own mutex only because its lifetime is the
// program's.
#include <services/ui/cap/state.h>

#include <services/centralrepo/centralrepo.h>
#include <services/centralrepo/repo.h>
#include <services/window/classes/wingroup.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/state_archive.h>
#include <system/neighbours.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tavrin::epoc {

namespace {

window_server *window_server_of(kernel_system *kern) {
    return dynamic_cast<window_server *>(tavrin::find_window_server(kern));
}

// The property with that category and key, made when there is none.
service::property *int_property(kernel_system *kern, u32 category, u32 key) {
    service::property *prop = service::get_prop(kern, static_cast<s32>(category), static_cast<s32>(key));
    if (!prop) {
        prop = kern->create<service::property>();
        if (!prop) {
            return nullptr;
        }
        prop->first = static_cast<s32>(category);
        prop->second = static_cast<s32>(key);
    }
    prop->define(service::property_type::int_data, 4);
    return prop;
}

} // namespace

namespace cap {

sgc_server::sgc_server()
    : self_(std::make_shared<sgc_server *>(this)) {}

sgc_server::~sgc_server() { *self_ = nullptr; }

bool sgc_server::init(kernel_system *kern, drivers::graphics_driver *driver) {
    sgc_property_ = int_property(kern, sgc_property_category, sgc_property_key);
    hardware_layout_state_ = int_property(kern, sgc_property_category, hardware_layout_state_key);
    if (!sgc_property_ || !hardware_layout_state_) {
        return false;
    }
    driver_ = driver;
    sgc_property_->set_int(0);
    hardware_layout_state_->set_int(0);

    winserv_ = window_server_of(kern);
    if (!winserv_) {
        return true;
    }
    if (!driver_) {
        driver_ = winserv_->get_graphics_driver();
    }
    const std::weak_ptr<sgc_server *> weak = self_;
    for (screen *scr = winserv_->get_screens(); scr; scr = scr->next) {
        focus_callback_ids_.push_back(
            scr->add_focus_change_callback(nullptr, [weak](void *, window_group *group, focus_change_property kind) {
                if (const auto self = weak.lock(); self && *self) {
                    update_screen_state_from_wg_callback(*self, group, kind);
                }
            }));
        mode_callback_ids_.push_back(
            scr->add_screen_mode_change_callback(nullptr, [weak](void *, screen *changed, int previous) {
                if (const auto self = weak.lock(); self && *self) {
                    sync_hardware_layout_state_callback(*self, changed, previous);
                }
            }));
        if (scr->number == 0) {
            sync_hardware_layout_state(scr);
        }
    }
    return true;
}

void sgc_server::snapshot_state(kernel::state_archive &archive) { archive.visit(states_); }

sgc_server::wg_state *sgc_server::get_wg_state(u32 id, bool create) {
    for (wg_state &state : states_) {
        if (state.id == id) {
            return &state;
        }
    }
    if (!create) {
        return nullptr;
    }
    wg_state fresh;
    fresh.id = id;
    fresh.screen_mode = 0;
    states_.push_back(fresh);
    return &states_.back();
}

void sgc_server::change_wg_param(u32 id, u32 flags, int first, int second, int screen_mode) {
    wg_state *state = get_wg_state(id, true);
    state->set_fullscreen(flags & sgc_flag_fullscreen);
    state->set_legacy_layout(flags & sgc_flag_legacy_layout);
    state->set_orientation_specified(flags & sgc_flag_orientation_specified);
    state->set_orientation_landspace(flags & sgc_flag_orientation_landscape);
    state->set_understand_partial_foreground(true);
    state->first_layout = first;
    state->second_layout = second;
    state->screen_mode = screen_mode;
    if (!winserv_) {
        return;
    }
    for (screen *scr = winserv_->get_screens(); scr; scr = scr->next) {
        update_screen_state_from_wg(scr->focus);
    }
}

void sgc_server::update_screen_state_from_wg(window_group *group) {
    if (!group || !group->scr) {
        return;
    }
    const wg_state *state = get_wg_state(group->id, false);
    if (!state) {
        return;
    }
    screen *scr = group->scr;
    const int modes = scr->total_screen_mode();
    int target = -1;
    if (state->screen_mode >= 0) {
        target = state->screen_mode;
        for (int i = 0; i < modes; ++i) {
            if (scr->mode_info(i)->mode_number == state->screen_mode) {
                target = i;
                break;
            }
        }
    } else {
        if (!state->orientation_specified()) {
            return;
        }
        for (int i = 0; i < modes; ++i) {
            const vec2 size = scr->mode_info(i)->size;
            if (state->orientation_landscape() ? size.x > size.y : size.x < size.y) {
                target = i;
                break;
            }
        }
        if (target < 0) {
            return;
        }
    }
    scr->set_screen_mode(winserv_, driver_, target);
}

void sgc_server::sync_hardware_layout_state(screen *scr) {
    if (!scr || scr->number != 0 || !hardware_layout_state_) {
        return;
    }
    const s32 mode = scr->current_mode().mode_number;
    for (const config::hardware_state &state : scr->config.hardware_states) {
        if (state.screen_mode == mode) {
            if (hardware_layout_state_->get_int() != state.state_number) {
                hardware_layout_state_->set_int(state.state_number);
            }
            return;
        }
    }
}

void update_screen_state_from_wg_callback(void *server, window_group *group, focus_change_property kind) {
    if (kind == focus_change_target) {
        static_cast<sgc_server *>(server)->update_screen_state_from_wg(group);
    }
}

void sync_hardware_layout_state_callback(void *server, screen *scr, int) {
    static_cast<sgc_server *>(server)->sync_hardware_layout_state(scr);
}

namespace {

// Live maintainers by token: a battery property's callback may outlive the
// maintainer that registered it.
struct maintainer_registry {
    std::mutex lock;
    std::unordered_map<u64, eik_status_pane_maintainer *> live;
    u64 next = 1;
};

maintainer_registry &registry() {
    static maintainer_registry r;
    return r;
}

eik_status_pane_maintainer *maintainer_of(void *token) {
    maintainer_registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    const auto it = r.live.find(reinterpret_cast<std::uintptr_t>(token));
    return it == r.live.end() ? nullptr : it->second;
}

bool level_in_range(int level) { return static_cast<u32>(level) <= 7; }

} // namespace

eik_status_pane_maintainer::eik_status_pane_maintainer(kernel_system *kern) {
    {
        maintainer_registry &r = registry();
        const std::lock_guard<std::mutex> guard(r.lock);
        token_ = r.next++;
        r.live.emplace(token_, this);
    }
    void *token = reinterpret_cast<void *>(static_cast<std::uintptr_t>(token_));
    property_ = kern->create<service::property>();
    if (property_) {
        property_->define(service::property_type::bin_data, sizeof(akn_status_pane_data));
        property_->first = static_cast<s32>(status_pane_category);
        property_->second = static_cast<s32>(status_pane_key);
    }
    if (service::property *strength = service::get_prop(kern, battery_category, battery_strength_key)) {
        data_.battery.strength = strength->get_int();
        strength->add_data_change_callback(token, on_battery_strength);
    }
    if (service::property *charging = service::get_prop(kern, battery_category, battery_charging_key)) {
        data_.battery.charging = charging->get_int();
        charging->add_data_change_callback(token, on_battery_charging);
    }
    publish_data();
}

eik_status_pane_maintainer::~eik_status_pane_maintainer() {
    maintainer_registry &r = registry();
    const std::lock_guard<std::mutex> guard(r.lock);
    r.live.erase(token_);
}

void eik_status_pane_maintainer::on_battery_strength(void *token, service::property *prop) {
    eik_status_pane_maintainer *self = maintainer_of(token);
    if (self && prop && level_in_range(prop->get_int())) {
        self->data_.battery.strength = prop->get_int();
        self->publish_data();
    }
}

void eik_status_pane_maintainer::on_battery_charging(void *token, service::property *prop) {
    eik_status_pane_maintainer *self = maintainer_of(token);
    if (self && prop) {
        self->data_.battery.charging = prop->get_int() != 0 ? 1 : 0;
        self->publish_data();
    }
}

bool eik_status_pane_maintainer::set_battery_level(int level) {
    if (!level_in_range(level)) {
        return false;
    }
    data_.battery.strength = level;
    publish_data();
    return true;
}

bool eik_status_pane_maintainer::set_signal_level(int level) {
    if (!level_in_range(level)) {
        return false;
    }
    data_.signal.strength = level;
    publish_data();
    return true;
}

void eik_status_pane_maintainer::set_battery_charging(bool charging) {
    data_.battery.charging = charging ? 1 : 0;
    publish_data();
}

void eik_status_pane_maintainer::set_signal_icon(int icon) {
    data_.signal.icon = icon;
    publish_data();
}

void eik_status_pane_maintainer::publish_data() {
    if (property_) {
        property_->set(reinterpret_cast<const u8 *>(&data_), sizeof(data_));
    }
}

void eik_status_pane_maintainer::snapshot_state(kernel::state_archive &archive) { archive(data_); }

void eik_server::snapshot_state(kernel::state_archive &archive) {
    archive(flags_, key_block_unsent_);
    status_pane_.snapshot_state(archive);
}

eik_server::eik_server(kernel_system *kern)
    : status_pane_(kern) {}

void eik_server::init(kernel_system *kern) {
    winserv_ = window_server_of(kern);
    if (winserv_ && key_block_unsent_) {
        winserv_->key_block_mode = key_block_mode();
        key_block_unsent_ = false;
    }
}

void eik_server::key_block_mode(bool on) {
    flags_ = on ? (flags_ | flag_key_block) : (flags_ & ~flag_key_block);
    if (winserv_) {
        winserv_->key_block_mode = on;
    } else {
        key_block_unsent_ = true;
    }
}

} // namespace cap

coe_data_storage::coe_data_storage(central_repo_server *repos, io_system *io, device_manager *devices)
    : repos_(repos)
    , devices_(devices)
    , io_(io) {}

central_repo *coe_data_storage::fep_repo() {
    if (!fep_repo_tried_ && repos_) {
        fep_repo_tried_ = true;
        fep_repo_ = repos_->load_repo_with_lookup(io_, devices_, fep_repo_uid);
    }
    return fep_repo_;
}

std::optional<std::u16string> coe_data_storage::default_fep() {
    central_repo *repo = fep_repo();
    const central_repo_entry *entry = repo ? repo->find_entry(fep_default_key) : nullptr;
    if (!entry || entry->data.type != central_repo_entry_type::string) {
        return std::nullopt;
    }
    const std::string &bytes = entry->data.str_value;
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char16_t>(static_cast<u8>(bytes[i * 2]) | (static_cast<u8>(bytes[i * 2 + 1]) << 8));
    }
    return text;
}

void coe_data_storage::default_fep(const std::u16string &fep) {
    central_repo *repo = fep_repo();
    if (!repo) {
        return;
    }
    std::string bytes;
    bytes.reserve(fep.size() * 2);
    for (const char16_t ch : fep) {
        bytes.push_back(static_cast<char>(ch & 0xFF));
        bytes.push_back(static_cast<char>(ch >> 8));
    }
    if (central_repo_entry *entry = repo->find_entry(fep_default_key);
        entry && entry->data.type == central_repo_entry_type::string) {
        entry->data.str_value = std::move(bytes);
        return;
    }
    if (!repo->add_new_entry(fep_default_key, central_repo_entry_variant::string(std::move(bytes)))) {
        LOG_WARN(service_ui, "Unable to add default fepid entry to cenrep");
    }
}

void coe_data_storage::serialize() {
    // Through the server, which keeps the record of what the file holds.
    if (central_repo *repo = fep_repo(); repo && repos_ && !repos_->write_repo_if_changed(io_, devices_, *repo)) {
        LOG_ERROR(service_ui, "Can't write the FEP settings of repository 0x{:X}", repo->uid);
    }
}

void initialize_input_language(central_repo &repo, u32 language) {
    if (repo.uid != input_method_repo_uid) {
        return;
    }
    central_repo_entry *entry = repo.find_entry(input_language_key);
    if (!entry || entry->data.type != central_repo_entry_type::integer || entry->data.int_value != 0) {
        return;
    }
    entry->data.int_value = language == 10 ? 1 : static_cast<s32>(language);
}

} // namespace tavrin::epoc
