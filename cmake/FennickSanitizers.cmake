# Global sanitizer flags: every target, tests included, is instrumented alike.
if(FENNICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
elseif(FENNICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT FENNICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FENNICK_SANITIZE must be '', 'thread' or 'address'")
endif()
