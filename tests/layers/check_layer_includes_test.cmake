# The include check of the layer views, on a scratch tree per case: plain includes pass, and each
# way out of a view is refused. Run with -DSCRIPT=<the check> -DWORK=<a scratch folder>.
set(cases
  "pass|#include \"core/log.hpp\"\n#include <vector>\n#include \"stream.hpp\"\n#  include <sys/types.h>\n"
  "pass|#if __has_include(<gtk/gtk.h>)\n#endif\n// #include \"../not/code.hpp\" in a comment line\n"
  "refuse|#include \"core/../app/main_window.hpp\"\n"
  "refuse|#include \"../app/main_window.hpp\"\n"
  "refuse|#include <core/../../../../src/app/main_window.hpp>\n"
  "refuse|  #  include_next \"ui/..\\\\app\\\\x.hpp\"\n"
  "refuse|#include \"/work/src/app/main_window.hpp\"\n"
  "refuse|#define WAY_OUT \"../app/x.hpp\"\n#include WAY_OUT\n"
  "refuse|#if __has_include(\"core/../app/x.hpp\")\n#endif\n")
set(n 0)
foreach(entry IN LISTS cases)
  math(EXPR n "${n} + 1")
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} expected)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 text)
  set(dir "${WORK}/case${n}")
  file(REMOVE_RECURSE "${dir}")
  file(WRITE "${dir}/src/core/one.cpp" "${text}")
  file(WRITE "${dir}/src/core/plain.hpp" "#pragma once\n#include <string>\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${dir}/src -DSTAMP=${dir}/stamp -P ${SCRIPT}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT (rc EQUAL 0 AND EXISTS "${dir}/stamp"))
    message(SEND_ERROR "case ${n} was refused:\n${text}\n${err}")
  elseif(expected STREQUAL "refuse" AND (rc EQUAL 0 OR EXISTS "${dir}/stamp" OR NOT err MATCHES "src/core/one.cpp"))
    message(SEND_ERROR "case ${n} passed:\n${text}\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
