// Includes its own layer and the one below it.
#include "shell/commands.hpp"
#include "framework/engine.hpp"
