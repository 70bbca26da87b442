function(orv_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      -Wnon-virtual-dtor -Wno-missing-field-initializers)
    # clang spells GCC's local shadowing check differently.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local)
    else()
      target_compile_options(${target} PRIVATE -Wshadow=local)
    endif()
  endif()
endfunction()
