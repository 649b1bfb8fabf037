# Fails when a file under src/ includes a folder above its own. Run as
#   cmake -DSRC=<source>/src -P include_layers.cmake
#
# The folders from the bottom up. A folder may include itself and the folders before it:
# the platform and the core never include a subsystem, and subsystems never include the
# shell, main or the program.
set(layers
  platform
  core
  ai_support downloads game_directory context
  join_account join
  diagnostics
  ai_local ai_history dsh_runtime ai_commands
  shell
  main
  app)

if(NOT SRC)
  message(FATAL_ERROR "pass -DSRC=<source>/src")
endif()
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.hpp ${SRC}/*.h ${SRC}/*.inc)
set(faults "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" from ${file})
  list(FIND layers ${from} from_rank)
  if(from_rank EQUAL -1)
    string(APPEND faults "\n  ${file}: the folder ${from} has no place in the order of folders")
    continue()
  endif()
  file(STRINGS ${SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*" "\\1" to "${line}")
    list(FIND layers ${to} to_rank)
    # Folders outside src/ (generated headers) have no rank.
    if(to_rank EQUAL -1 OR to_rank LESS_EQUAL from_rank)
      continue()
    endif()
    string(STRIP "${line}" line)
    string(APPEND faults "\n  ${file}: ${line} (${from} lies below ${to})")
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes that run from a lower folder to a higher one:${faults}")
endif()
list(LENGTH files count)
message(STATUS "${count} files, every include runs downward")
