# Checks that no compile or link option of the project's CMake files hands a
# path to the shell's word splitting: cmake -DSOURCE_DIR=<root> -P
# CheckShellOptions.cmake. A "SHELL:" option is split at every space after its
# variables and generator expressions are expanded, so one that names a file
# (a target's archive, a source folder) falls apart when the tree or the
# build folder has a space in its path; "LINKER:a,b,c" keeps each part whole.
# Prints each offending line and fails when there is one.
set(files CMakeLists.txt)
foreach(folder cmake platform app kernel gpu d3d input audio net title tests bench)
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${folder}/CMakeLists.txt ${SOURCE_DIR}/${folder}/*.cmake)
  list(APPEND files ${found})
endforeach()

# The option's text up to its closing quote, holding a variable or a
# generator expression (the marker is put together so this file does not
# match itself).
set(marker "SHELL")
string(APPEND marker ":")
set(pattern "${marker}[^\"]*\\$[<{]")

set(failures 0)
foreach(file ${files})
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "${pattern}")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    message("${file}: a shell-split option expands a value that may be a path: ${line}")
    math(EXPR failures "${failures} + 1")
  endforeach()
endforeach()

list(LENGTH files count)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} option(s) would split a path with a space; use LINKER: or one argument per item")
endif()
message("checked ${count} CMake files: no shell-split option expands a path")
