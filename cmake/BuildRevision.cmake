# The 7-character source revision that the program reports, fixed when the build is configured:
# the commit checked out, or a constant when the sources are not a git checkout.
set(PORDAVIX_BUILD_REVISION "21e9b41")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE pordavix_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE pordavix_rev_rc ERROR_QUIET)
  if(pordavix_rev_rc EQUAL 0 AND pordavix_rev MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
    string(SUBSTRING "${pordavix_rev}" 0 7 PORDAVIX_BUILD_REVISION)
  endif()
endif()
# Written only when it changes, so only its users rebuild.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_revision.hpp.in
  ${PROJECT_BINARY_DIR}/generated/pordavix/build_revision.hpp @ONLY)
