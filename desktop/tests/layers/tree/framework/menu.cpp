// Includes its own backend, a layer above it.
#include "framework/gtk/window.hpp"
