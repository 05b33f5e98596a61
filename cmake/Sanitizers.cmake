add_library(brenvik_sanitizers INTERFACE)
if(BRENVIK_SANITIZE)
  # GCC's flow analysis under the sanitizers reports uninitialised values inside
  # the standard library's regex that are not there.
  target_compile_options(brenvik_sanitizers INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined -Wno-maybe-uninitialized)
  target_link_options(brenvik_sanitizers INTERFACE -fsanitize=address,undefined)
endif()
