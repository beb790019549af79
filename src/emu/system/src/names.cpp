#include <system/neighbours.h>

namespace tavrin {

const char *get_winserv_name_by_epocver(epocver ver) {
    return ver <= epocver::epoc81a ? "Windowserver" : "!Windowserver";
}

} // namespace tavrin
