#pragma once

// The list of installed J2ME applications; it stays empty until the J2ME
// installer and its database come.

#include <system/neighbours.h>

#include <memory>

namespace tavrin::config {
struct state;
}

namespace tavrin::j2me {

class empty_app_list : public app_list {
public:
    explicit empty_app_list(const config::state &conf);
};

std::unique_ptr<app_list> make_app_list(const config::state &conf);

} // namespace tavrin::j2me
