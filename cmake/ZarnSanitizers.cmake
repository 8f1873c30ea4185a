# Builds for finding faults that tests alone miss. Each kind goes into a build folder of its own
# (scripts/sanitize.sh, scripts/fuzz.sh); the normal build sets neither option.
#
#   -DZARN_SANITIZE=address,undefined   AddressSanitizer with UndefinedBehaviorSanitizer
#   -DZARN_SANITIZE=thread              ThreadSanitizer
#   -DZARN_FUZZ=ON                      the libFuzzer targets of testing/fuzz (clang only), with
#                                       AddressSanitizer and UndefinedBehaviorSanitizer

set(ZARN_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread")
option(ZARN_FUZZ "Build the fuzz targets (needs clang and its libFuzzer)" OFF)

if(ZARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZARN_FUZZ needs clang (CXX=clang++-14)")
  endif()
  if(NOT ZARN_SANITIZE)
    set(ZARN_SANITIZE "address,undefined")
  endif()
  # Coverage feedback everywhere; the fuzzer's main is linked into the fuzz targets only.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ZARN_SANITIZE)
  if(ZARN_SANITIZE MATCHES "thread" AND ZARN_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot be combined")
  endif()
  # Every finding stops the program, so a test or fuzz run cannot pass over one.
  set(zarn_sanitize_flags -fsanitize=${ZARN_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  add_compile_options(${zarn_sanitize_flags})
  add_link_options(${zarn_sanitize_flags})
  # The instrumented code defeats GCC's flow analysis: it reports the standard library's own
  # members (std::function inside std::regex) as maybe uninitialised.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()
