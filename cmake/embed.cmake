# varn_embed(<target> <symbol> <input> <output.cpp>): compiles the bytes of <input> into the
# target as `extern const std::span<const std::uint8_t> <symbol>` (namespace varn::embedded).
set(VARN_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(varn_embed target symbol input output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol} -P ${VARN_EMBED_SCRIPT}
    DEPENDS ${input} ${VARN_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  # An object library in the calling directory owns the rule, so any target may take the bytes.
  add_library(varn_embed_${symbol} OBJECT ${output})
  set_target_properties(varn_embed_${symbol} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:varn_embed_${symbol}>)
endfunction()

# varn_embed_page_bridge(<target> <symbol> <transport.js> <output.cpp>): embeds one backend's page
# bridge as varn_embed does: the expression of <transport.js>, a function of the shell's page
# bridge, called with src/shell/page_bridge.js. What both backends do in the page is written once,
# there; each backend's file holds only how its calls cross.
set(VARN_PAGE_BRIDGE_JS ${CMAKE_CURRENT_LIST_DIR}/../src/shell/page_bridge.js)
set(VARN_JOIN_PAGE_BRIDGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/join_page_bridge.cmake)
function(varn_embed_page_bridge target symbol transport output)
  get_filename_component(joined ${output} NAME_WLE)
  set(joined ${VARN_GENERATED_DIR}/${joined}.js)
  add_custom_command(
    OUTPUT ${joined}
    COMMAND ${CMAKE_COMMAND} -DTRANSPORT=${transport} -DPAGE_BRIDGE=${VARN_PAGE_BRIDGE_JS} -DOUTPUT=${joined}
      -P ${VARN_JOIN_PAGE_BRIDGE_SCRIPT}
    DEPENDS ${transport} ${VARN_PAGE_BRIDGE_JS} ${VARN_JOIN_PAGE_BRIDGE_SCRIPT}
    COMMENT "Joining the page bridge for ${symbol}"
    VERBATIM)
  varn_embed(${target} ${symbol} ${joined} ${output})
endfunction()
