# Compiler flags of our own targets, as interface targets, and the build options.
#   vlx::warnings  -Wall -Wextra; with VLX_STRICT_WARNINGS also -Werror
#   vlx::cpu       8-wide AVX kernels, no FMA contraction, no fast math
#   vlx_flags      both, the sanitizer flags and the invariant-check switch: every target of
#                  the project links it (PRIVATE or through a layer)
# Options:
#   VLX_SANITIZE=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
#   VLX_SANITIZE=thread   -> ThreadSanitizer
#   VLX_SANITIZE=fuzzer   -> (clang) the fuzz targets, and the libraries they link, with libFuzzer's
#                            coverage and both sanitizers (tests/fuzz)
#   VLX_STRICT_WARNINGS   -> warnings are errors (the test script and CI turn it on)
#   VLX_DCHECKS           -> VLX_DCHECK invariant checks compiled in (the sanitizer builds)
set(VLX_SANITIZE "" CACHE STRING "Sanitizer build: empty, address, thread or fuzzer")
option(VLX_STRICT_WARNINGS "Treat compiler warnings in our own code as errors" OFF)
option(VLX_DCHECKS "Compile the VLX_DCHECK invariant checks in" OFF)

add_library(vlx_warnings INTERFACE)
add_library(vlx::warnings ALIAS vlx_warnings)
target_compile_options(vlx_warnings INTERFACE -Wall -Wextra)
if(VLX_STRICT_WARNINGS)
  target_compile_options(vlx_warnings INTERFACE -Werror)
  # Sanitizer instrumentation defeats GCC's flow analysis (false "may be used uninitialized"
  # inside the standard library's regex and function); those stay warnings there.
  if(NOT VLX_SANITIZE STREQUAL "")
    target_compile_options(vlx_warnings INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()

# Kernels are 8-wide AVX; FMA contraction stays off so 8-wide and scalar paths agree lane by lane.
add_library(vlx_cpu INTERFACE)
add_library(vlx::cpu ALIAS vlx_cpu)
target_compile_options(vlx_cpu INTERFACE -mavx -ffp-contract=off -fno-fast-math)

add_library(vlx_flags INTERFACE)
add_library(vlx::flags ALIAS vlx_flags)
target_link_libraries(vlx_flags INTERFACE vlx_warnings vlx_cpu)
if(VLX_DCHECKS)
  target_compile_definitions(vlx_flags INTERFACE VLX_DCHECK_ENABLED=1)
endif()

if(VLX_SANITIZE STREQUAL "address")
  target_compile_options(vlx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
  target_link_options(vlx_flags INTERFACE -fsanitize=address,undefined)
elseif(VLX_SANITIZE STREQUAL "thread")
  target_compile_options(vlx_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vlx_flags INTERFACE -fsanitize=thread)
elseif(NOT VLX_SANITIZE STREQUAL "" AND NOT VLX_SANITIZE STREQUAL "fuzzer")
  message(FATAL_ERROR "VLX_SANITIZE must be empty, address, thread or fuzzer")
endif()
