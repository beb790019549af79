/* The screen driver's static functions the core answers for its own
 * display hardware. Runs on the calling thread. */
#include "scdv.h"

/* CFbsDrawDevice::DisplayMode16M(): the core's screen buffers hold 32 bits
 * a pixel, so a 24-bit colour screen is EColor16MU. */
int tp_scdv_display_mode_16m(void) { return tp_display_color16mu; }

/* CHardwareGraphicsAccelerator::NewL(RHardwareBitmap): the core emulates no
 * graphics hardware. (RHardwareBitmap::Create, which would put a bitmap in
 * its memory, answers KErrNotSupported through tp_unused.) */
tp_result tp_scdv_hardware_accelerator_new_impl(void) { return TP_LEAVE(tp_err_not_supported); }
