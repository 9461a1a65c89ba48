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
