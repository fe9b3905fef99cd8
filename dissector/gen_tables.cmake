# Writes the dissector with its constant tables taken from the library's
# headers, so the two can never name an opcode or return code differently.
#   cmake -DTEMPLATE=hsproto.lua.in -DOUTPUT=hsproto.lua
#         -DHEADERS="a.h;b.h" -P gen_tables.cmake
#
# Every "constexpr uintN_t NAME = NUMBER;" becomes HS.const.NAME, and the
# first line of the comment block above it (up to its first '.' or ';')
# names the group it belongs to: HS.groups["<header stem>"]["<heading>"] is
# the list of its names in header order ("Major opcodes", "Under HS_QUERY",
# "Return codes", ...).
cmake_minimum_required(VERSION 3.25)

foreach(var TEMPLATE OUTPUT HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "gen_tables.cmake: ${var} is not set")
  endif()
endforeach()

set(consts "")
set(groups "")
foreach(header IN LISTS HEADERS)
  get_filename_component(stem ${header} NAME_WE)
  file(STRINGS ${header} lines)
  set(heading "")
  set(in_comment FALSE)
  set(group_names "")
  set(group_body "")
  set(current "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^// *(.*)$")
      if(NOT in_comment)
        # A comment block after code or a blank line starts a new group.
        string(REGEX REPLACE "[.;,].*$" "" heading "${CMAKE_MATCH_1}")
        string(STRIP "${heading}" heading)
        set(in_comment TRUE)
      endif()
      continue()
    endif()
    set(in_comment FALSE)
    if(line MATCHES "^constexpr +u?int(8|16|32|64)_t +([A-Z0-9_]+) *= *(0[xX][0-9A-Fa-f]+|[0-9]+) *;")
      set(name ${CMAKE_MATCH_2})
      set(value ${CMAKE_MATCH_3})
      string(APPEND consts "  ${name} = ${value},\n")
      if(NOT heading STREQUAL "")
        if(NOT "${heading}" IN_LIST group_names)
          list(APPEND group_names "${heading}")
        endif()
        string(MD5 key "${heading}")
        string(APPEND members_${key} "\"${name}\", ")
        set(title_${key} "${heading}")
      endif()
    endif()
  endforeach()
  string(APPEND groups "  [\"${stem}\"] = {\n")
  foreach(h IN LISTS group_names)
    string(MD5 key "${h}")
    string(APPEND groups "    [\"${h}\"] = { ${members_${key}}},\n")
    unset(members_${key})
  endforeach()
  string(APPEND groups "  },\n")
endforeach()

set(HS_TABLES "local HS = {}\nHS.const = {\n${consts}}\nHS.groups = {\n${groups}}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
