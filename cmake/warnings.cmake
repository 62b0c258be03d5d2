function(dv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
  if(DUSKVALE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12's optimiser reports these inside the standard library's own inlined code (known
    # false positives at -O2/-O3); they stay warnings there instead of breaking the build.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=free-nonheap-object
          -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=maybe-uninitialized>)
    endif()
  endif()
endfunction()
