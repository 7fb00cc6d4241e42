# Checks that every source of the product includes only headers of its own
# layer or below: cmake -DSOURCE_DIR=<root> -P CheckIncludes.cmake. Prints
# each offending include and fails when there is one.
#
# Folder (the longest matching prefix decides) and the project folders its
# files may include from.
set(RULES
  "platform/|platform/"
  "app/services/|platform/ app/services/"
  "kernel/|platform/ app/services/ kernel/"
  "gpu/|platform/ app/services/ kernel/ gpu/"
  "input/|platform/ app/services/ kernel/ input/"
  "audio/|platform/ app/services/ kernel/ audio/"
  "net/|platform/ app/services/ kernel/ net/"
  "d3d/|platform/ app/services/ kernel/ gpu/ d3d/"
  "title/|platform/ app/services/ kernel/ gpu/ d3d/ input/ audio/ net/ title/"
  "app/loading/|platform/ app/services/ kernel/ gpu/ d3d/ input/ audio/ net/ title/ app/loading/ app/"
  "app/entry/|platform/ app/services/ kernel/ gpu/ d3d/ input/ audio/ net/ title/ app/"
  "app/|platform/ app/services/ kernel/ gpu/ d3d/ input/ audio/ net/ title/ app/")
# The shell's own top folder may not reach title loading or the entry.
set(FORBIDDEN
  "app/|app/loading/ app/entry/"
  "app/loading/|app/entry/"
  "app/entry/|none")

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.cpp
  ${SOURCE_DIR}/app/*.h ${SOURCE_DIR}/app/*.cpp
  ${SOURCE_DIR}/kernel/*.h ${SOURCE_DIR}/kernel/*.cpp
  ${SOURCE_DIR}/gpu/*.h ${SOURCE_DIR}/gpu/*.cpp
  ${SOURCE_DIR}/d3d/*.h ${SOURCE_DIR}/d3d/*.cpp
  ${SOURCE_DIR}/input/*.h ${SOURCE_DIR}/input/*.cpp
  ${SOURCE_DIR}/audio/*.h ${SOURCE_DIR}/audio/*.cpp
  ${SOURCE_DIR}/net/*.h ${SOURCE_DIR}/net/*.cpp
  ${SOURCE_DIR}/title/*.h ${SOURCE_DIR}/title/*.cpp)

set(project_folders platform/ app/ kernel/ gpu/ d3d/ input/ audio/ net/ title/ tests/ bench/)

function(rule_for file list out)
  set(best "")
  set(best_len 0)
  set(best_value "")
  foreach(rule ${${list}})
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 prefix)
    list(GET parts 1 value)
    string(LENGTH "${prefix}" len)
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0 AND len GREATER best_len)
      set(best_len ${len})
      set(best_value "${value}")
    endif()
  endforeach()
  string(REPLACE " " ";" best_value "${best_value}")
  set(${out} "${best_value}" PARENT_SCOPE)
endfunction()

function(starts_with_any text prefixes out)
  foreach(prefix ${prefixes})
    string(FIND "${text}" "${prefix}" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(failures 0)
foreach(file ${sources})
  rule_for("${file}" RULES allowed)
  rule_for("${file}" FORBIDDEN forbidden)
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    starts_with_any("${header}" "${project_folders}" ours)
    if(NOT ours)
      continue()
    endif()
    starts_with_any("${header}" "${allowed}" ok)
    starts_with_any("${header}" "${forbidden}" bad)
    if(NOT ok OR bad)
      message("${file}: includes \"${header}\" from a layer above it")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH sources count)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) cross the layers upwards")
endif()
message("checked ${count} sources: every include stays in its layer or below")
