# The WebKitGTK window backend lives outside the core library so that every test runs without a display.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(NOT WEBKIT_FOUND)
  message(WARNING "webkit2gtk-4.1 not found: building without the window backend")
  return()
endif()
file(GLOB_RECURSE DV_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
if(NOT DV_GTK_SOURCES)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/web_pages.cmake)
# Compiled once, position independent, for two uses: the window tests link them with the core
# library (duskvale_gtk), and the program carries them as a module of their own
# (duskvale_window) that it loads only to open the window. Linking an object library only passes
# on include folders and definitions.
add_library(duskvale_gtk_objects OBJECT ${DV_GTK_SOURCES} ${DV_EMBEDDED_PAGES})
set_target_properties(duskvale_gtk_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(duskvale_gtk_objects PUBLIC duskvale_core PkgConfig::WEBKIT)
if(DUSKVALE_DEV_PAGES)
  target_compile_definitions(duskvale_gtk_objects PRIVATE DUSKVALE_DEV_PAGES=1)
endif()
dv_warnings(duskvale_gtk_objects)

add_library(duskvale_gtk STATIC $<TARGET_OBJECTS:duskvale_gtk_objects>)
target_link_libraries(duskvale_gtk PUBLIC duskvale_core PkgConfig::WEBKIT)

# The module holds no copy of the core library: its calls into the core resolve to the program's
# own (the program exports its symbols), so there is one state, one log and one dispatcher.
add_library(duskvale_window MODULE $<TARGET_OBJECTS:duskvale_gtk_objects>)
target_link_libraries(duskvale_window PRIVATE PkgConfig::WEBKIT)
set_target_properties(duskvale_window PROPERTIES
  PREFIX "" OUTPUT_NAME duskvale-window
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/window-module)
set(DV_WINDOW_MODULE ${CMAKE_BINARY_DIR}/window-module/duskvale-window.so)
