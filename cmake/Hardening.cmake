# Hardened code generation for the whole tree, the set that Debian's
# dpkg-buildflags gives with hardening=+all: stack protector, stack clash
# protection, control-flow protection, PIE, full RELRO with immediate binding,
# and _FORTIFY_SOURCE=2.
#
# _FORTIFY_SOURCE needs an optimised build (glibc ignores it, with a warning,
# at -O0). Debug builds are therefore compiled at -Og, which keeps them easy to
# step through and lets the debug tree ship and test the same checked calls as
# a release. Sanitizer builds leave fortification out: the _chk variants hide
# the plain calls from AddressSanitizer's interceptors.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(VEK_HARDENING "Build with Debian's hardening flags" ON)
if(NOT VEK_HARDENING)
  return()
endif()

string(APPEND CMAKE_C_FLAGS_DEBUG " -Og")
string(APPEND CMAKE_CXX_FLAGS_DEBUG " -Og")

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VEK_HAS${flag}" flag_variable)
  check_cxx_compiler_flag(${flag} ${flag_variable})
  if(${flag_variable})
    add_compile_options(${flag})
  endif()
endforeach()

if(NOT VEK_SANITIZERS)
  # Only in the build types that optimise; a build without a type has no -O.
  add_compile_options(
    "$<$<CONFIG:Debug,Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

# Position-independent executables (CMAKE_POSITION_INDEPENDENT_CODE is on).
check_pie_supported(LANGUAGES C CXX)
add_link_options(LINKER:-z,relro LINKER:-z,now)
