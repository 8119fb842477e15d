# Files compiled into the core library.
korvane_embed(korvane_core unix_path_listing_script ${CMAKE_CURRENT_SOURCE_DIR}/src/agent_detection/unix_path_listing.sh)
