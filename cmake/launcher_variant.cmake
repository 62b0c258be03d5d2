# The launcher program and its variants. A variant differs from duskvale-launcher only in what
# cmake/variant.cpp.in holds (the version and the updater key): it links the same core library,
# the same main() and window entry (one object library for all of them) and its own copy of that
# one source, so a new reader of the version can never leave a variant with two versions.

# The window entry this build links: the backend's, or the one that says there is no window.
if(TARGET duskvale_window)
  set(DV_WINDOW_ENTRY ${CMAKE_SOURCE_DIR}/src/shell/window_entry/gtk_module.cpp)
elseif(TARGET duskvale_webview2)
  set(DV_WINDOW_ENTRY ${CMAKE_SOURCE_DIR}/src/shell/window_entry/webview2.cpp)
else()
  set(DV_WINDOW_ENTRY ${CMAKE_SOURCE_DIR}/src/shell/window_entry/none.cpp)
endif()
add_library(duskvale_program OBJECT ${CMAKE_SOURCE_DIR}/src/main.cpp ${DV_WINDOW_ENTRY})
target_link_libraries(duskvale_program PRIVATE duskvale_core)
if(TARGET duskvale_window)
  # The module's image is part of the entry's object.
  target_compile_definitions(duskvale_program PRIVATE DV_WINDOW_MODULE_PATH="${DV_WINDOW_MODULE}")
  set_source_files_properties(${DV_WINDOW_ENTRY} PROPERTIES OBJECT_DEPENDS ${DV_WINDOW_MODULE})
  add_dependencies(duskvale_program duskvale_window)
elseif(TARGET duskvale_webview2)
  target_link_libraries(duskvale_program PRIVATE duskvale_webview2)
endif()
dv_warnings(duskvale_program)

# Writes the variant source for VERSION and KEY into DIR; its path in the variable OUT.
function(dv_variant_source out dir version key)
  set(dv_variant_version "${version}")
  set(dv_variant_key "${key}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/variant.cpp.in ${dir}/variant.cpp @ONLY)
  set(${out} ${dir}/variant.cpp PARENT_SCOPE)
endfunction()

# The default variant as a static library the core links: programs that link the core without a
# variant of their own (tests, tools, benchmarks) take it from there.
function(dv_variant_library name)
  cmake_parse_arguments(V "" "VERSION;KEY" "" ${ARGN})
  dv_variant_source(source ${CMAKE_BINARY_DIR}/generated/${name} "${V_VERSION}" "${V_KEY}")
  add_library(${name} STATIC ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  dv_warnings(${name})
endfunction()

# Links the executable TARGET as the launcher program. With VARIANT_KEY it is a variant: its own
# variant source (VERSION, VARIANT_KEY) is one of its objects, so the core's default is never
# pulled from its archive.
function(dv_link_launcher target)
  cmake_parse_arguments(V "" "VERSION;VARIANT_KEY;VARIANT_DIR" "" ${ARGN})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:duskvale_program>)
  if(DEFINED V_VARIANT_KEY)
    dv_variant_source(source ${V_VARIANT_DIR}/generated "${V_VERSION}" "${V_VARIANT_KEY}")
    target_sources(${target} PRIVATE ${source})
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
    set(generated ${V_VARIANT_DIR}/generated)
  else()
    set(generated ${CMAKE_BINARY_DIR}/generated)
  endif()
  if(TARGET duskvale_window)
    # The program carries the window module inside its own file and exports the whole core
    # library to it, so every part of the core is linked in, not only what the sub-commands call.
    target_link_libraries(${target} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,duskvale_core>)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  elseif(TARGET duskvale_webview2)
    # The program's resources (manifest, version information, icon), with this variant's version.
    string(REGEX REPLACE "[-+].*" "" numeric "${V_VERSION}")
    string(REPLACE "." "," DV_VERSION_COMMAS "${numeric}")
    set(DV_VERSION "${V_VERSION}")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/resources.rc.in ${generated}/resources.rc @ONLY)
    set_source_files_properties(${generated}/resources.rc PROPERTIES
      OBJECT_DEPENDS "${DV_ICON};${DV_MANIFEST}")
    target_sources(${target} PRIVATE ${generated}/resources.rc)
    target_link_libraries(${target} PRIVATE duskvale_webview2)
    # A windowed program: started from the Start menu or a shortcut, Windows opens no console for
    # it. Its console companion duskvale-launcher.com (the same program with the console
    # subsystem, packaging/windows/console-companion) runs the sub-commands from a terminal.
    target_link_options(${target} PRIVATE -Wl,--subsystem,windows)
    # The loader beside the program, as the installer puts it, and the companion.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${DV_WEBVIEW2_LOADER_DIR}/WebView2Loader.dll
              $<TARGET_FILE_DIR:${target}>/WebView2Loader.dll
      COMMAND python3 ${CMAKE_SOURCE_DIR}/packaging/windows/console-companion $<TARGET_FILE:${target}>
      VERBATIM)
  else()
    target_link_libraries(${target} PRIVATE duskvale_core)
  endif()
  dv_warnings(${target})
endfunction()

# A variant of the launcher with another VERSION and updater KEY, built on request only
# (`cmake --build <tree> --target NAME`): the program is <tree>/variants/NAME/duskvale-launcher
# (.exe), beside its own WebView2 loader on Windows. The installer tests ask for theirs through
# DUSKVALE_LAUNCHER_VARIANTS ("name=version" items; the key is DUSKVALE_VARIANT_KEY).
function(dv_launcher_variant name)
  cmake_parse_arguments(V "" "VERSION;KEY" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/variants/${name})
  add_executable(${name} EXCLUDE_FROM_ALL)
  dv_link_launcher(${name} VERSION "${V_VERSION}" VARIANT_KEY "${V_KEY}" VARIANT_DIR ${dir})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME duskvale-launcher RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()

set(DUSKVALE_LAUNCHER_VARIANTS "" CACHE STRING
    "Launcher variants to define, as name=version items (tests only; see dv_launcher_variant)")
set(DUSKVALE_VARIANT_KEY "" CACHE STRING "The updater public key of the variants (tests only)")
foreach(item IN LISTS DUSKVALE_LAUNCHER_VARIANTS)
  if(NOT item MATCHES "^([A-Za-z0-9_.+-]+)=([0-9A-Za-z.+-]+)$")
    message(FATAL_ERROR "DUSKVALE_LAUNCHER_VARIANTS: `${item}` is not name=version")
  endif()
  dv_launcher_variant(${CMAKE_MATCH_1} VERSION "${CMAKE_MATCH_2}" KEY "${DUSKVALE_VARIANT_KEY}")
endforeach()
