# Compiler flags shared by every target, and the sanitizer configurations.
#   VLX_SANITIZE=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
#   VLX_SANITIZE=thread   -> ThreadSanitizer
set(VLX_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

add_library(vlx_flags INTERFACE)
# Kernels are 8-wide AVX; FMA contraction stays off so 8-wide and scalar paths agree lane by lane.
target_compile_options(vlx_flags INTERFACE -Wall -Wextra -mavx -ffp-contract=off -fno-fast-math)

if(VLX_SANITIZE STREQUAL "address")
  target_compile_options(vlx_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
  target_link_options(vlx_flags INTERFACE -fsanitize=address,undefined)
elseif(VLX_SANITIZE STREQUAL "thread")
  target_compile_options(vlx_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vlx_flags INTERFACE -fsanitize=thread)
elseif(NOT VLX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VLX_SANITIZE must be empty, address or thread")
endif()
