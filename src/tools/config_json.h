#pragma once

#include "tools/config.h"
#include "tools/json_file.h"

// The settings store's whole map, for the few places that handle it as JSON.
// Everything else reads and writes single keys through tools/config.h.
namespace config {

// The whole map as stored (credentials still protected); empty when the file is
// missing, unreadable, not JSON, or not a JSON object.
json_file::Json load_config();
// Replaces the file with the map. Throws KortavoError on a failed write.
void save_config(const json_file::Json &map);

} // namespace config
