# Writes the floor program's page scripts into one header, each as a raw string literal.
# Called with -DOUTPUT=<header> -DSCRIPTS=<name>=<path>|<name>=<path>|...
set(body "// Generated from benchmarks/page/* and page_api/core.js; edit the scripts instead.
#pragma once

namespace floor_page {

")
string(REPLACE "|" ";" script_list "${SCRIPTS}")
foreach(entry ${script_list})
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} name)
  math(EXPR start "${split} + 1")
  string(SUBSTRING "${entry}" ${start} -1 path)
  file(READ ${path} text)
  string(FIND "${text}" ")KESH_BENCH\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  string(APPEND body "inline constexpr const char* ${name} = R\"KESH_BENCH(${text})KESH_BENCH\";\n\n")
endforeach()
string(APPEND body "} // namespace floor_page\n")
file(WRITE ${OUTPUT} "${body}")
