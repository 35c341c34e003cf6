# Packs every file of a folder into a C++ source: each file brotli-compressed (the brotli
# command at its best quality) under its URL path ("/" + path relative to the folder), and the
# SHA-256 of every script (".js") as "'sha256-<base64>'". Files whose name begins with "." are
# left out.
#
#   cmake -DFOLDER=<dir> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DBROTLI=<brotli> -P pack_assets.cmake
#
# The source defines `const AssetTable& pordavix::desktop::<name>()`.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/base64.cmake)

foreach(var FOLDER OUTPUT FUNCTION BROTLI)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pack_assets: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${FOLDER}")
  message(FATAL_ERROR "pack_assets: ${FOLDER} is not a folder")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
list(SORT files)

set(work "${OUTPUT}.work")
file(MAKE_DIRECTORY "${work}")

set(arrays "")
set(entries "")
set(hashes "")
set(index 0)
foreach(rel IN LISTS files)
  set(src "${FOLDER}/${rel}")
  set(packed "${work}/${index}.br")
  execute_process(COMMAND "${BROTLI}" -f -q 11 -o "${packed}" -- "${src}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pack_assets: brotli failed on ${src}")
  endif()
  file(READ "${packed}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keys are C++ string literals: escape what a literal cannot hold as is.
  set(key "/${rel}")
  string(REPLACE "\\" "\\\\" key "${key}")
  string(REPLACE "\"" "\\\"" key "${key}")
  string(APPEND arrays "alignas(16) const unsigned char asset_${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${key}\", asset_${index}, sizeof asset_${index}},\n")
  if(rel MATCHES "\\.js$")
    file(SHA256 "${src}" digest)
    pordavix_hex_to_base64("${digest}" b64)
    string(APPEND hashes "    \"'sha256-${b64}'\",\n")
  endif()
  math(EXPR index "${index} + 1")
endforeach()
file(REMOVE_RECURSE "${work}")

if(entries STREQUAL "")
  set(entries_decl "")
  set(entries_span "std::span<const AssetEntry>{}")
else()
  set(entries_decl "constexpr AssetEntry entries[] = {\n${entries}};\n")
  set(entries_span "std::span<const AssetEntry>(entries)")
endif()
if(hashes STREQUAL "")
  set(hashes_decl "")
  set(hashes_span "std::span<const std::string_view>{}")
else()
  set(hashes_decl "constexpr std::string_view script_hashes[] = {\n${hashes}};\n")
  set(hashes_span "std::span<const std::string_view>(script_hashes)")
endif()

set(content "// Generated from ${FOLDER} by pack_assets.cmake. Do not edit.
#include \"desktop/appcfg/asset_store.hpp\"

namespace pordavix::desktop {
namespace {
${arrays}${entries_decl}${hashes_decl}}  // namespace

const AssetTable& ${FUNCTION}() {
  static const AssetTable table{${entries_span}, ${hashes_span}};
  return table;
}

}  // namespace pordavix::desktop
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
