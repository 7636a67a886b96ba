# Objective-C++ for the macOS framework's transaction classes, built on
# Linux against GNUstep Base with GCC's Objective-C++ (packages gobjc++ and
# libgnustep-base-dev). Included from the top level: a language is enabled
# where every target that uses it can see it. Without the compiler or
# GNUstep (or with another compiler, or for the fuzzers) the classes are
# left out and RYN_OBJC_FOUND stays false.
option(RYN_OBJC "Build the Objective-C transaction classes when GNUstep Base is found" ON)
set(RYN_OBJC_FOUND FALSE)
if(RYN_OBJC AND NOT RYN_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(RYN_GNUSTEP_CONFIG gnustep-config)
  if(RYN_GNUSTEP_CONFIG)
    # GCC's own Objective-C++ (gobjc++), the runtime GNUstep is built for.
    if(NOT CMAKE_OBJCXX_COMPILER)
      set(CMAKE_OBJCXX_COMPILER ${CMAKE_CXX_COMPILER})
    endif()
    include(CheckLanguage)
    check_language(OBJCXX)
  endif()
  if(RYN_GNUSTEP_CONFIG AND CMAKE_OBJCXX_COMPILER)
    enable_language(OBJCXX)
    execute_process(COMMAND ${RYN_GNUSTEP_CONFIG} --objc-flags OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${RYN_GNUSTEP_CONFIG} --base-libs OUTPUT_VARIABLE _libs OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    separate_arguments(_libs UNIX_COMMAND "${_libs}")
    # Definitions and runtime switches; headers as system headers (their
    # warnings are not ours); no dependency-file or optimisation flags,
    # which the build sets itself.
    add_library(ryn_gnustep INTERFACE)
    foreach(f IN LISTS _flags)
      if(f MATCHES "^-I(/.+)$")
        if(IS_DIRECTORY "${CMAKE_MATCH_1}")
          target_include_directories(ryn_gnustep SYSTEM INTERFACE "${CMAKE_MATCH_1}")
        endif()
      elseif(f MATCHES "^-D" OR f MATCHES "^-f(objc|constant-string|exceptions|no-strict-aliasing)")
        target_compile_options(ryn_gnustep INTERFACE "$<$<COMPILE_LANGUAGE:OBJCXX>:${f}>")
      endif()
    endforeach()
    foreach(f IN LISTS _libs)
      if(f MATCHES "^-l" OR f MATCHES "^-L")
        target_link_libraries(ryn_gnustep INTERFACE "${f}")
      endif()
    endforeach()
    set(RYN_OBJC_FOUND TRUE)
    message(STATUS "Objective-C transaction classes: GNUstep Base via ${RYN_GNUSTEP_CONFIG}")
  else()
    message(STATUS "Objective-C transaction classes: left out (no gnustep-config or Objective-C++ compiler)")
  endif()
endif()
