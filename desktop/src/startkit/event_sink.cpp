#include "startkit/event_sink.hpp"
