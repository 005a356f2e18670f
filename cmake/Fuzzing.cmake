# MORVANE_FUZZ: every library is built with clang's coverage for libFuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzz/ adds one program per target.
# A build of its own (scripts/fuzz.sh makes build/fuzz); the tests and the program are
# built elsewhere.
if(MORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
