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
