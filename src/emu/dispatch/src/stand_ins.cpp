#include "stand_in_rows.h"
#include "stand_ins.h"

namespace tavrin::dispatch {

void register_stand_in_functions(table_builder &rows) { add_stand_in_rows<unserved, unbuilt>(rows); }

} // namespace tavrin::dispatch
