# Run at build time (cmake -P): writes the four build strings into OUT,
# touching the file only when they change so unchanged builds stay quiet.
#   -DSRC=<source dir> -DOUT=<header> -DCOMPILER=<toolchain line>
#   -DPROJECT_VERSION=<x.y.z>
# The version is the nearest tag's description when the history has a tag;
# otherwise the project version with the commit, as the package names it
# ("0.15.0+gitabc1234").
set(version "${PROJECT_VERSION}")
if(NOT version)
  set(version "0.0.0-unknown")
endif()
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE c OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    set(commit "${c}")
    set(version "${version}+git${c}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND v)
    set(version "${v}")
  endif()
endif()
# The build date only changes with the commit, so a rebuild of the same
# source does not relink for a new timestamp.
set(date "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  string(REGEX MATCH "kBuildCommit = \"([^\"]*)\"" _ "${old}")
  set(old_commit "${CMAKE_MATCH_1}")
  string(REGEX MATCH "kBuildDate = \"([^\"]*)\"" _ "${old}")
  set(old_date "${CMAKE_MATCH_1}")
  if(old_commit STREQUAL commit AND old_date)
    set(date "${old_date}")
  endif()
endif()
if(NOT date)
  execute_process(COMMAND date OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(content "// Generated at build time; do not edit.
#pragma once
inline constexpr const char* kBuildVersion = \"${version}\";
inline constexpr const char* kBuildCommit = \"${commit}\";
inline constexpr const char* kBuildDate = \"${date}\";
inline constexpr const char* kBuildCompiler = \"${COMPILER}\";
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
