// Drawing records. The canvases live in canvas.cpp and the kinds' files.

#include <services/window/classes/winuser.h>

namespace tavrin::epoc {

u8 *gdi_store_command::allocate_dynamic_data(std::size_t len) {
    if (!dynamic_data) {
        dynamic_data = std::make_shared<std::vector<u8>>();
    }
    dynamic_data->resize(len);
    return dynamic_data->data();
}

} // namespace tavrin::epoc
