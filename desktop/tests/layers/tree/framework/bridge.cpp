// Climbs out of its folder.
#include "framework/engine.hpp"
#include "../shell/hooks.hpp"
