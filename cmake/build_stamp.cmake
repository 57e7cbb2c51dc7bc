# The build stamp of the velk executable: its version, source commit and build date, written into
# one small generated source file that only the executable compiles and links (tests and
# benchmarks keep the empty stamp of src/daemonclient/build_stamp.cpp), so that a new commit
# recompiles that one file and relinks the executable, and ccache keeps every other object.
#
# From a git checkout the version comes from `git describe` of the newest release tag (v1.2.3,
# reported as 1.2.3; commits after it as 1.2.3-4-g<hash>); without such a tag, or outside git (a
# tarball), the version stays empty and the executable reports a development version. The
# commit is the checked-out commit, the date the time of stamping in UTC (SOURCE_DATE_EPOCH
# when set). A release build may name all three through the cache variables below.
#
# The stamp is written again when HEAD moves: the branch's ref file and packed-refs are
# dependencies of the stamp step, and a switch of branch (HEAD itself) reconfigures.

set(VELK_BUILD_VERSION "" CACHE STRING "version text of a release build (else from git describe)")
set(VELK_BUILD_COMMIT "" CACHE STRING "source commit identifier (else the checked-out commit)")
set(VELK_BUILD_DATE "" CACHE STRING "build date (else the time of stamping)")

# The files whose change means HEAD moved, for the checkout at `source_dir`.
function(velk_git_head_files source_dir out_var)
  set(files)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE git_dir
                    RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND EXISTS "${git_dir}/HEAD")
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-common-dir
                      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE common_dir
                      RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(failed)
        set(common_dir ${git_dir})
      endif()
      # A switch of branch changes which ref file counts: configure again then.
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                   "${git_dir}/HEAD")
      list(APPEND files "${git_dir}/HEAD")
      execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE ref
                      RESULT_VARIABLE detached OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT detached AND EXISTS "${common_dir}/${ref}")
        list(APPEND files "${common_dir}/${ref}")
      endif()
      if(EXISTS "${common_dir}/packed-refs")
        list(APPEND files "${common_dir}/packed-refs")
      endif()
    endif()
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# Sets `out_var` to the generated stamp source, to be added to the executable's sources.
function(velk_build_stamp out_var)
  set(out ${CMAKE_BINARY_DIR}/generated/velk_build_stamp.cpp)
  velk_git_head_files(${CMAKE_SOURCE_DIR} head_files)
  find_package(Git QUIET)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${out} -DGIT=${GIT_EXECUTABLE}
            -DVERSION=${VELK_BUILD_VERSION} -DCOMMIT=${VELK_BUILD_COMMIT}
            -DDATE=${VELK_BUILD_DATE}
            -P ${CMAKE_SOURCE_DIR}/cmake/write_build_stamp.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/write_build_stamp.cmake ${head_files}
    COMMENT "Stamping the build with its version and commit"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
