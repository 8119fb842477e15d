# Documents and scripts compiled into the core library.
korvane_embed(korvane_core agents_catalog_json ${CMAKE_CURRENT_SOURCE_DIR}/src/resources/agents.json)
korvane_embed(korvane_core agent_sources_toml ${CMAKE_CURRENT_SOURCE_DIR}/src/agent_detection/agent-sources.toml)
korvane_embed(korvane_core unix_path_listing_script ${CMAKE_CURRENT_SOURCE_DIR}/src/agent_detection/unix_path_listing.sh)
