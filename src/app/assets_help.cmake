# Compiles the help texts under assets/help into velk_app.
#
# assets/help/topics.txt lists the topic keys in their documented order, one per line; the text
# of a key lives in the file named after it with blanks as underscores ("secret add" ->
# secret_add.txt). At build time this file, run as a script, turns them into raw string
# literals in help_assets.cpp; editing a text rebuilds only that file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS "${ASSET_DIR}/topics.txt" keys)
  set(rows "")
  foreach(key IN LISTS keys)
    string(REPLACE " " "_" name "${key}")
    file(READ "${ASSET_DIR}/${name}.txt" text)
    string(FIND "${text}" ")velkhelp\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${name}.txt holds the literal delimiter )velkhelp\"")
    endif()
    string(APPEND rows "    {\"${key}\", R\"velkhelp(${text})velkhelp\"},\n")
  endforeach()
  file(WRITE "${OUT}.tmp"
       "// Generated from assets/help by src/app/assets_help.cmake; do not edit.\n"
       "#include \"app/help_assets.hpp\"\n\n"
       "namespace velk::app {\nnamespace {\n\n"
       "constexpr helpTopicAsset kTopics[] = {\n${rows}};\n\n"
       "}  // namespace\n\n"
       "std::span<const helpTopicAsset> helpTopicAssets() { return kTopics; }\n\n"
       "}  // namespace velk::app\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(VELK_HELP_DIR ${CMAKE_SOURCE_DIR}/assets/help)
file(GLOB VELK_HELP_TEXTS CONFIGURE_DEPENDS ${VELK_HELP_DIR}/*.txt)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/help_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${VELK_HELP_DIR}
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/help_assets.cpp -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELK_HELP_TEXTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the help texts"
  VERBATIM)
target_sources(velk_app PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/help_assets.cpp)
