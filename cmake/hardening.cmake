# Debian's hardening for every program of the build: the flags that dpkg-buildflags gives a package
# built with hardening=+all (stack protector, format checks, _FORTIFY_SOURCE, RELRO with immediate
# binding), plus stack-clash protection and CET, which newer dpkg adds on amd64 by itself. The
# helper runs as root and reads what any local user hands it, so it is built as Debian builds such
# programs. The flags are read here, not in the scripts: CMake takes CXXFLAGS and LDFLAGS from the
# environment only at a build folder's first configure, and CPPFLAGS never.
include(CheckCXXCompilerFlag)
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# The build type keeps choosing optimisation and debug information, so dpkg's -O and -g are left
# out. A build without the optimiser is asked for as dpkg's noopt, which drops _FORTIFY_SOURCE:
# glibc's checked functions need the optimiser, and warn (an error under KVIB_WERROR) without it.
# The path maps are turned off so that the build's debug information names the real sources; the
# package's programs are stripped of it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" kvib_build_type)
set(kvib_build_options "$ENV{DEB_BUILD_OPTIONS}")
if(NOT kvib_build_type MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$")
  string(APPEND kvib_build_options " noopt")
endif()

function(kvib_dpkg_buildflags flag out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
            "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            "DEB_BUILD_OPTIONS=${kvib_build_options}"
            ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(value UNIX_COMMAND "${value}")
  list(FILTER value EXCLUDE REGEX "^-(O|g)")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

kvib_dpkg_buildflags(CPPFLAGS kvib_cppflags)
kvib_dpkg_buildflags(CXXFLAGS kvib_cxxflags)
kvib_dpkg_buildflags(LDFLAGS kvib_ldflags)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "KVIB_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    list(APPEND kvib_cxxflags ${flag})
  endif()
endforeach()
list(REMOVE_DUPLICATES kvib_cxxflags)
add_compile_options(${kvib_cppflags} ${kvib_cxxflags})
add_link_options(${kvib_ldflags})
string(REPLACE ";" " " shown "${kvib_cppflags};${kvib_cxxflags};${kvib_ldflags}")
message(STATUS "Hardening flags: ${shown}")
