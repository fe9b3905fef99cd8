# Writes one bash completion file from its template and the program itself:
#   cmake -DPROGRAM=path -DTEMPLATE=file.in -DOUTPUT=file [-DWORDS=path] -P gen_completion.cmake
# From PROGRAM --help it takes every option (@OPTIONS@) and, for options
# written with a value ("-f FILE", "-H, --host HOST"), the value's name
# (@ARGS@: "-f=FILE -H=HOST --host=HOST ..."). WORDS, when given, is a
# program whose output lines become @WORDS@ (one a line).
execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${PROGRAM} --help
  OUTPUT_VARIABLE help ERROR_VARIABLE help_err RESULT_VARIABLE rc)
string(APPEND help "${help_err}")
if(NOT help MATCHES "usage:")
  message(FATAL_ERROR "${PROGRAM} --help printed no usage (status ${rc}): ${help}")
endif()

set(options)
set(args)
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
  # An option line: two blanks, a dash; its options stand before the first
  # run of two blanks that starts the description.
  if(NOT line MATCHES "^  -")
    continue()
  endif()
  string(REGEX REPLACE "^  ([^ ].*[^ ]|[^ ])  .*$" "\\1" column "${line}")
  string(REGEX REPLACE "^  " "" column "${column}")
  string(REPLACE "," " " column "${column}")
  separate_arguments(tokens UNIX_COMMAND "${column}")
  set(named)
  set(value "")
  foreach(token IN LISTS tokens)
    if(token MATCHES "^--?[A-Za-z][-A-Za-z0-9]*$")
      list(APPEND named ${token})
    elseif(token MATCHES "^[A-Z][A-Z_]*$" AND value STREQUAL "")
      set(value ${token})
    endif()
  endforeach()
  foreach(opt IN LISTS named)
    list(APPEND options ${opt})
    if(NOT value STREQUAL "")
      list(APPEND args "${opt}=${value}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES options)
list(SORT options)
if(NOT options)
  message(FATAL_ERROR "no options found in ${PROGRAM} --help")
endif()
list(JOIN options " " OPTIONS)
list(JOIN args " " ARGS)

set(WORDS_TEXT "")
if(WORDS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${WORDS}
    OUTPUT_VARIABLE WORDS_TEXT RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR WORDS_TEXT STREQUAL "")
    message(FATAL_ERROR "${WORDS} gave no words (status ${rc})")
  endif()
  string(STRIP "${WORDS_TEXT}" WORDS_TEXT)
  if(WORDS_TEXT MATCHES "'")
    message(FATAL_ERROR "a command text holds a single quote")
  endif()
endif()
set(WORDS "${WORDS_TEXT}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
