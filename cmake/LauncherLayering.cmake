# Reads the #include lines of every module of the launcher against the module
# order: a module's files (its tests too) may include headers of itself and
# of the modules below it only.
#
#   cmake -D LEVELS=<levels> -D SOURCE_DIR=<folder of the modules> -P LauncherLayering.cmake
#
# LEVELS lists the modules from the bottom up, modules side by side joined by
# commas (LAUNCHER_MODULE_LEVELS of launcher/src/CMakeLists.txt). Each file
# that includes a higher module's header or one side by side with its own is
# listed with the line, and the script fails.
cmake_minimum_required(VERSION 3.25)

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(modules "")
set(below "")
foreach(level IN LISTS LEVELS)
  string(REPLACE "," ";" members "${level}")
  foreach(m IN LISTS members)
    set(allowed_${m} ${below} ${m})
  endforeach()
  list(APPEND below ${members})
  list(APPEND modules ${members})
endforeach()

set(faults "")
foreach(module IN LISTS modules)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${module}/*.h" "${SOURCE_DIR}/${module}/*.cpp"
       "${SOURCE_DIR}/${module}/*.in")
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[A-Za-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([A-Za-z_]+)/.*$" "\\1" used "${line}")
      if(used IN_LIST modules AND NOT used IN_LIST allowed_${module})
        string(STRIP "${line}" line)
        string(REPLACE ";" ", " allowed "${allowed_${module}}")
        string(APPEND faults "  ${file}: ${line}: ${module} may use only ${allowed}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(NOT faults STREQUAL "")
  message(FATAL_ERROR "Headers of a module above, or beside, the one that includes them:\n${faults}")
endif()
list(LENGTH modules count)
message(STATUS "The #include lines of ${count} modules keep to their order")
