# Fails when a source under src/ includes a header of a folder above its own.
# LAYERS lists the folders from the bottom up, separated by commas; a folder
# may include its own headers and those of the folders before it in the list.
#
#   cmake -DSOURCE_DIR=src -DLAYERS=common,platform,... -P check_layers.cmake
string(REPLACE "," ";" LAYERS "${LAYERS}")
set(violations "")
list(LENGTH LAYERS layer_count)
math(EXPR last "${layer_count} - 1")
foreach(index RANGE ${last})
    list(GET LAYERS ${index} layer)
    file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
    foreach(file IN LISTS files)
        file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" folder "${line}")
            list(FIND LAYERS ${folder} folder_index)
            if(folder_index GREATER index)
                file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
                string(APPEND violations "  ${shown}: ${line} (${layer} is below ${folder})\n")
            endif()
        endforeach()
    endforeach()
endforeach()
if(violations)
    message(FATAL_ERROR "A folder includes a folder above it:\n${violations}")
endif()
