// The configuration a fresh engine holds, read without any media file.
#pragma once

#include <string>

namespace vornpy {

// The engine's configuration text as it writes it, or "" when the engine
// could not open its smallest source. Releases the GIL.
std::string default_config_json();

}  // namespace vornpy
