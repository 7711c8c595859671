# Writes the help and version texts of kortavo-cli-comandos into a header for
# kortavo-cli. Run with -DPROGRAM=... -DOUTPUT=...
foreach(argument --help --version)
  # HELP, VERSION
  string(SUBSTRING ${argument} 2 -1 part)
  string(TOUPPER ${part} part)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
                          ${PROGRAM} ${argument}
                  OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} ${argument} failed (${status})")
  endif()
  string(FIND "${text}" ")KORTAVO\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "the ${argument} text holds the literal's delimiter")
  endif()
  set(${part} "${text}")
endforeach()
file(WRITE ${OUTPUT}.new
  "// Generated from kortavo-cli-comandos --help and --version.\n"
  "#pragma once\n"
  "namespace kortavo_cli_front {\n"
  "inline constexpr const char *HELP = R\"KORTAVO(${HELP})KORTAVO\";\n"
  "inline constexpr const char *VERSION = R\"KORTAVO(${VERSION})KORTAVO\";\n"
  "}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
