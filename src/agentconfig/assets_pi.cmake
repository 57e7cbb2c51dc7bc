# Compiles the Pi extension template assets/pi/extension.js into velk_agentconfig as a raw
# string literal (pi_extension_asset.cpp). Run as a script at build time.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${ASSET}" text)
  string(FIND "${text}" ")velkpi\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${ASSET} holds the literal delimiter )velkpi\"")
  endif()
  file(WRITE "${OUT}.tmp"
       "// Generated from assets/pi/extension.js by src/agentconfig/assets_pi.cmake; do not edit.\n"
       "#include <string_view>\n\n"
       "namespace velk::agentconfig {\n\n"
       "std::string_view piExtensionTemplate() {\n"
       "  static constexpr std::string_view kTemplate = R\"velkpi(${text})velkpi\";\n"
       "  return kTemplate;\n}\n\n"
       "}  // namespace velk::agentconfig\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(VELK_PI_EXTENSION ${CMAKE_SOURCE_DIR}/assets/pi/extension.js)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pi_extension_asset.cpp
  COMMAND ${CMAKE_COMMAND} -DASSET=${VELK_PI_EXTENSION}
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/pi_extension_asset.cpp -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELK_PI_EXTENSION} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the Pi extension"
  VERBATIM)
target_sources(velk_agentconfig PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/pi_extension_asset.cpp)
