# Debian's hardening flags, as dpkg-buildflags gives them: fortified C library
# calls, the stack protector, format checks, and relocations made read-only
# and bound at start (relro, BIND_NOW). Executables are position-independent
# by the compiler's default. Optimisation and debug information stay the
# build type's, and the sanitizer and fuzzing builds go without: fortified
# calls bypass the sanitizers' interceptors.
option(OBRISK_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT OBRISK_HARDENING OR OBRISK_SANITIZE OR OBRISK_FUZZ)
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: built without Debian's hardening flags")
  return()
endif()

foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-all"
            "DEB_CFLAGS_MAINT_STRIP=-g -O2" "DEB_CXXFLAGS_MAINT_STRIP=-g -O2"
            ${DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(OBRISK_HARDENING_${kind} UNIX_COMMAND "${value}")
endforeach()
message(STATUS "Hardening: ${OBRISK_HARDENING_CPPFLAGS} ${OBRISK_HARDENING_CXXFLAGS} ${OBRISK_HARDENING_LDFLAGS}")

# _FORTIFY_SOURCE needs the optimiser: a debug build would only warn.
foreach(flag IN LISTS OBRISK_HARDENING_CPPFLAGS)
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
endforeach()
foreach(flag IN LISTS OBRISK_HARDENING_CFLAGS)
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flag}>")
endforeach()
foreach(flag IN LISTS OBRISK_HARDENING_CXXFLAGS)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
endforeach()
add_link_options(${OBRISK_HARDENING_LDFLAGS})
