#include <j2me/applist.h>

namespace tavrin::j2me {

empty_app_list::empty_app_list(const config::state &) {}

std::unique_ptr<app_list> make_app_list(const config::state &conf) { return std::make_unique<empty_app_list>(conf); }

} // namespace tavrin::j2me
