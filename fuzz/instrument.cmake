# Included by the top-level CMakeLists.txt before the libraries when KORVANT_FUZZ is on:
# coverage for libFuzzer plus AddressSanitizer and UndefinedBehaviorSanitizer everywhere,
# and undefined behaviour stops the run instead of printing a warning.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KORVANT_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++")
endif()
set(KORVANT_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(-fsanitize=fuzzer-no-link ${KORVANT_SANITIZERS})
add_link_options(${KORVANT_SANITIZERS})
