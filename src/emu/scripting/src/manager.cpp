/*
 * Creates the scripting manager behind its interface; the system pointer goes unused.
 */
#include <scripting/manager.h>

namespace tavrin::manager {

script_manager::script_manager(system *) {}

std::unique_ptr<scripts> make_scripts(system *sys) { return std::make_unique<script_manager>(sys); }

} // namespace tavrin::manager
