# pordavix_pack_assets(<target> FOLDER <dir> FUNCTION <name> [DEPENDS <target-or-file>...])
# A static library that stores every file of <dir> brotli-compressed in the executable, reached
# through `const AssetTable& pordavix::desktop::<name>()`. The folder is packed at build time;
# adding or removing a file re-runs the configuration.
find_program(PORDAVIX_BROTLI brotli REQUIRED)
set(PORDAVIX_PACK_ASSETS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pack_assets.cmake)
set(PORDAVIX_BASE64_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/base64.cmake)

function(pordavix_pack_assets target)
  cmake_parse_arguments(A "" "FOLDER;FUNCTION" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${A_FOLDER}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${A_FOLDER} -DOUTPUT=${out} -DFUNCTION=${A_FUNCTION}
            -DBROTLI=${PORDAVIX_BROTLI} -P ${PORDAVIX_PACK_ASSETS_SCRIPT}
    DEPENDS ${inputs} ${PORDAVIX_PACK_ASSETS_SCRIPT} ${PORDAVIX_BASE64_SCRIPT} ${A_DEPENDS}
    COMMENT "Packing the page assets of ${A_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC pordavix_desktop_appcfg)
endfunction()
