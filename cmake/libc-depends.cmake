# SPDX-License-Identifier: ISC
# Depends on the newest GLIBC_x.y symbol version the binary asks for.
execute_process(COMMAND "${CPACK_WIREPAIR_OBJDUMP}" -T "${CPACK_WIREPAIR_BINARY}"
  OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "GLIBC_[0-9]+\\.[0-9]+(\\.[0-9]+)?" versions "${symbols}")
set(newest 0)
foreach(v ${versions})
  string(REPLACE "GLIBC_" "" v "${v}")
  if(v VERSION_GREATER newest)
    set(newest ${v})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
