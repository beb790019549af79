#pragma once

// The registration record lives in the system core, which reads game cards
// without the server.
#include <system/epoc/apa_registry.h>
