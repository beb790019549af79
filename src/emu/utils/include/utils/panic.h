#pragma once

#include <optional>
#include <string>

namespace tavrin::epoc {

// Loads panic.json from the data directory: under its "Panic" key, a map from
// panic category to { "<reason>": description, "action": "script" }. False
// when the file cannot be opened or read, or has no "Panic" key; a table
// loaded before then stays.
bool init_panic_descriptions();

std::optional<std::string> get_panic_description(const std::string &category, int reason);

// False only for a category whose "action" is "script".
bool is_panic_category_action_default(const std::string &category);

} // namespace tavrin::epoc
