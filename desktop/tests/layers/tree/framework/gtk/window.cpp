// Includes the layer below it.
#include "framework/engine.hpp"
