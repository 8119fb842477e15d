// Include first in a file that awaits runtime tasks: GCC 12 misreads Asio's
// recycling allocator for coroutine frames as a mismatched new/delete pair
// when it inlines a frame's destruction, and warns about code that is
// correct. The pragma holds for the rest of the including file.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
