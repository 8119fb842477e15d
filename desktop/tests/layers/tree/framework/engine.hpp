// Includes a layer above its own.
#pragma once

#include "shell/commands.hpp"
#include "support/result.hpp"

#include <string>
