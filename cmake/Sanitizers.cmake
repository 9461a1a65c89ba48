# BV_SANITIZE selects the sanitizer runtime for the whole build:
#   address,undefined  AddressSanitizer + UndefinedBehaviorSanitizer
#   thread             ThreadSanitizer
if(BV_SANITIZE)
  set(_bv_san_flags -fsanitize=${BV_SANITIZE} -fno-omit-frame-pointer -g)
  if(BV_SANITIZE MATCHES "undefined")
    list(APPEND _bv_san_flags -fno-sanitize-recover=all)
  endif()
  add_compile_options(${_bv_san_flags})
  add_link_options(${_bv_san_flags})
endif()

# Fuzzing: every object gets coverage instrumentation, so that the fuzzers
# see into the libraries they call.
if(BV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
