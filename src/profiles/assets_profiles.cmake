# Compiles the shipped agent profiles under assets/profiles into velk_profiles.
#
# Every *.json file there becomes one entry of the embedded file tree, in name order, its bytes
# kept as a raw string literal in catalog_assets.cpp. Run as a script at build time, so editing
# a profile rebuilds only that file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB files RELATIVE "${ASSET_DIR}" "${ASSET_DIR}/*.json")
  list(SORT files)
  set(rows "")
  foreach(name IN LISTS files)
    file(READ "${ASSET_DIR}/${name}" text)
    string(FIND "${text}" ")velkprofile\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${name} holds the literal delimiter )velkprofile\"")
    endif()
    string(APPEND rows "    {\"${name}\", R\"velkprofile(${text})velkprofile\"},\n")
  endforeach()
  file(WRITE "${OUT}.tmp"
       "// Generated from assets/profiles by src/profiles/assets_profiles.cmake; do not edit.\n"
       "#include \"profiles/profiles.hpp\"\n\n"
       "namespace velk::profiles {\nnamespace {\n\n"
       "constexpr EmbeddedFile kFiles[] = {\n${rows}};\n\n"
       "}  // namespace\n\n"
       "std::span<const EmbeddedFile> embeddedProfileFiles() { return kFiles; }\n\n"
       "}  // namespace velk::profiles\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(VELK_PROFILE_DIR ${CMAKE_SOURCE_DIR}/assets/profiles)
file(GLOB VELK_PROFILE_FILES CONFIGURE_DEPENDS ${VELK_PROFILE_DIR}/*.json)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/catalog_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${VELK_PROFILE_DIR}
          -DOUT=${CMAKE_CURRENT_BINARY_DIR}/catalog_assets.cpp -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VELK_PROFILE_FILES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the agent profiles"
  VERBATIM)
target_sources(velk_profiles PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/catalog_assets.cpp)
