# pordavix_check_minisign_public_key(<variable>): stops the configuration unless the file that
# <variable> names is a minisign public key that the updater reads (read_public_key in
# desktop/src/updater/minisign.cpp). A key it cannot read would be built in silently and refuse
# every update. The reader wants exactly two lines, each of which may end in "\r", and drops
# empty lines at the end: a first line beginning "untrusted comment:" (any bytes after it), then
# the key line, 56 base64 characters of 42 bytes whose first two are "Ed" (an Ed25519 key).
#
# The file is read as hexadecimal and spelled " b1 b2 ...", a space before each byte, so that a
# byte is found only where it starts (in plain hexadecimal "0a" also matches across two bytes
# such as 30 a0). No pattern below repeats a group: CMake's regular expressions recurse once per
# repetition and crash on a long comment.
function(pordavix_check_minisign_public_key variable)
  set(file "${${variable}}")
  string(CONCAT usable "a minisign public key as `minisign -G` writes it: an \"untrusted comment:\" line, "
                "then the Ed25519 key as 56 base64 characters (beginning \"RW\")")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${variable} names ${file}, which is not a file. It must be ${usable}.")
  endif()
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" " \\1" bytes "${hex}")
  string(APPEND bytes " ")

  # "untrusted comment:"
  string(SUBSTRING "${hex}" 0 36 comment_start)
  string(FIND "${bytes}" " 0a " line_end)
  set(why "")
  if(NOT comment_start STREQUAL "756e7472757374656420636f6d6d656e743a")
    set(why "its first line does not begin \"untrusted comment:\"")
  elseif(line_end EQUAL -1)
    set(why "it has no key line")
  else()
    math(EXPR key_start "${line_end} + 3")
    string(SUBSTRING "${bytes}" ${key_start} -1 rest)
    # 56 bytes of three characters each, then at least the final space.
    string(LENGTH "${rest}" rest_length)
    if(rest_length LESS 169)
      set(key "")
      set(after_key " ")
    else()
      string(SUBSTRING "${rest}" 0 168 key)
      string(SUBSTRING "${rest}" 168 -1 after_key)
    endif()
    # Base64 characters: + / 0-9 A-Z a-z. "RW" and one of Q R S T begin the base64 of "Ed".
    set(base64_char " (2[bf]|3[0-9]|4[1-9a-f]|5[0-9a]|6[1-9a-f]|7[0-9a])")
    string(REGEX REPLACE "${base64_char}" "" not_base64 "${key}")
    # After the key only line ends, "\r\n" or "\n", and at most one "\r" before each "\n" or the end.
    string(REGEX REPLACE " 0[ad]" "" not_line_ends "${after_key}")
    string(FIND "${after_key}" " 0d 0d" double_return)
    if(NOT key MATCHES "^ 52 57 5[1-4] " OR NOT not_base64 STREQUAL ""
       OR NOT (after_key STREQUAL " " OR after_key MATCHES "^ 0[ad] "))
      set(why "its second line is not an Ed25519 key of 56 base64 characters")
    elseif(NOT not_line_ends STREQUAL " " OR NOT double_return EQUAL -1)
      set(why "more follows the key line")
    endif()
  endif()
  if(why)
    message(FATAL_ERROR "${variable} names ${file}, which the updater cannot use: ${why}. It must be ${usable}.")
  endif()
endfunction()
