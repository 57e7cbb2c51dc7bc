# Compiles a folder of text files into a target, each file's bytes kept as a raw string literal.
#
# velk_embed_assets(<target> DIR <dir> OUT <name.cpp> DELIM <word> HEADER <include>
#                   NAMESPACE <ns> TYPE <row type> FUNCTION <name> COMMENT <text>
#                   (INDEX <file> SUFFIX <ext> | GLOB <pattern>))
#
# The generated file defines `std::span<const TYPE> FUNCTION()` in NAMESPACE over rows
# {key, text}. With INDEX the keys are the lines of DIR/INDEX in their order, and a key's text
# is the file named after it with blanks as underscores and SUFFIX appended ("secret add" ->
# secret_add.txt); with GLOB every file of DIR matching the pattern is a row, in name order,
# keyed by its file name. DELIM closes the raw literals; a text holding ")DELIM\"" is refused.
# At build time this file, run as a script, writes the rows, so editing a text rebuilds only the
# generated file.

if(CMAKE_SCRIPT_MODE_FILE)
  set(rows "")
  if(INDEX)
    file(STRINGS "${ASSET_DIR}/${INDEX}" keys)
  else()
    file(GLOB keys RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/${GLOB}")
    list(SORT keys)
  endif()
  foreach(key IN LISTS keys)
    set(name "${key}")
    if(INDEX)
      string(REPLACE " " "_" name "${key}${SUFFIX}")
    endif()
    file(READ "${ASSET_DIR}/${name}" text)
    string(FIND "${text}" ")${DELIM}\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${name} holds the literal delimiter )${DELIM}\"")
    endif()
    string(APPEND rows "    {\"${key}\", R\"${DELIM}(${text})${DELIM}\"},\n")
  endforeach()
  file(WRITE "${OUT}.tmp"
       "// Generated from ${SOURCE} by cmake/embed_assets.cmake; do not edit.\n"
       "#include \"${HEADER}\"\n\n"
       "namespace ${NAMESPACE} {\nnamespace {\n\n"
       "constexpr ${TYPE} kRows[] = {\n${rows}};\n\n"
       "}  // namespace\n\n"
       "std::span<const ${TYPE}> ${FUNCTION}() { return kRows; }\n\n"
       "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

function(velk_embed_assets target)
  cmake_parse_arguments(E "" "DIR;OUT;DELIM;HEADER;NAMESPACE;TYPE;FUNCTION;COMMENT;INDEX;SUFFIX;GLOB"
                        "" ${ARGN})
  file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${E_DIR})
  if(E_INDEX)
    file(GLOB inputs CONFIGURE_DEPENDS ${E_DIR}/${E_INDEX} ${E_DIR}/*${E_SUFFIX})
  else()
    file(GLOB inputs CONFIGURE_DEPENDS ${E_DIR}/${E_GLOB})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_OUT})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${E_DIR} -DOUT=${out} -DSOURCE=${source}
            -DDELIM=${E_DELIM} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} -DTYPE=${E_TYPE}
            -DFUNCTION=${E_FUNCTION} -DINDEX=${E_INDEX} -DSUFFIX=${E_SUFFIX} -DGLOB=${E_GLOB}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${inputs} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT ${E_COMMENT}
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
