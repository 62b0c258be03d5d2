function(dv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  if(DUSKVALE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
