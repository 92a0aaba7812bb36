# VEK_SANITIZE applies one sanitizer set to every target, so libraries and tests agree.
if(VEK_SANITIZE)
  set(_vek_san -fsanitize=${VEK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_vek_san})
  add_link_options(${_vek_san})
endif()
