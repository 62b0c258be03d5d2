# The Windows window backend on Microsoft Edge WebView2. The SDK (its C++ headers and
# WebView2Loader.dll) is the NuGet package Microsoft.Web.WebView2 at a pinned version, restored by
# the dotnet command into the build tree at configure time; nothing of it is in the repository.
set(DUSKVALE_WEBVIEW2_VERSION "1.0.2903.40" CACHE STRING "Version of the Microsoft.Web.WebView2 NuGet package")

file(GLOB DV_WEBVIEW2_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/webview2/*.cpp)
if(NOT DV_WEBVIEW2_SOURCES)
  return()
endif()

set(DV_WEBVIEW2_ROOT ${CMAKE_BINARY_DIR}/webview2-sdk)
set(DV_WEBVIEW2_PACKAGE
    ${DV_WEBVIEW2_ROOT}/packages/microsoft.web.webview2/${DUSKVALE_WEBVIEW2_VERSION})
if(NOT EXISTS ${DV_WEBVIEW2_PACKAGE}/build/native/include/WebView2.h)
  find_program(DV_DOTNET dotnet)
  if(NOT DV_DOTNET)
    message(FATAL_ERROR "The dotnet command is missing: it fetches the WebView2 SDK from NuGet. "
                        "Run scripts/bootstrap, then configure again.")
  endif()
  # A project that exists only to name the package: restoring it downloads the package.
  file(WRITE ${DV_WEBVIEW2_ROOT}/restore/WebView2Sdk.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup>
    <PackageReference Include=\"Microsoft.Web.WebView2\" Version=\"[${DUSKVALE_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Fetching the WebView2 SDK ${DUSKVALE_WEBVIEW2_VERSION} (dotnet restore)")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
            DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
            ${DV_DOTNET} restore ${DV_WEBVIEW2_ROOT}/restore/WebView2Sdk.csproj
            --packages ${DV_WEBVIEW2_ROOT}/packages
    RESULT_VARIABLE dv_restore_status
    OUTPUT_VARIABLE dv_restore_output
    ERROR_VARIABLE dv_restore_output)
  if(NOT dv_restore_status EQUAL 0 OR NOT EXISTS ${DV_WEBVIEW2_PACKAGE}/build/native/include/WebView2.h)
    message(FATAL_ERROR "The WebView2 SDK could not be fetched:\n${dv_restore_output}")
  endif()
endif()

# WebView2.h includes "EventToken.h", which mingw-w64 ships as eventtoken.h; on a file system that
# tells case apart a header of that name in the build tree forwards to it.
set(DV_WEBVIEW2_SHIM ${DV_WEBVIEW2_ROOT}/shim)
file(MAKE_DIRECTORY ${DV_WEBVIEW2_SHIM})
file(WRITE ${DV_WEBVIEW2_SHIM}/EventToken.h.new "#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE ${DV_WEBVIEW2_SHIM}/EventToken.h.new ${DV_WEBVIEW2_SHIM}/EventToken.h ONLY_IF_DIFFERENT)

# The loader the program loads from its own folder; the installer ships it (cmake/installers.cmake).
set(DV_WEBVIEW2_LOADER_DIR ${DV_WEBVIEW2_PACKAGE}/build/native/x64)

include(${CMAKE_CURRENT_LIST_DIR}/web_pages.cmake)

add_library(duskvale_webview2 STATIC ${DV_WEBVIEW2_SOURCES} ${DV_EMBEDDED_PAGES})
target_include_directories(duskvale_webview2 SYSTEM PUBLIC ${DV_WEBVIEW2_SHIM}
                           ${DV_WEBVIEW2_PACKAGE}/build/native/include)
target_link_libraries(duskvale_webview2 PUBLIC duskvale_core ole32 oleaut32 shlwapi user32 gdi32
                      shell32)
dv_warnings(duskvale_webview2)

# The program's resources: the application manifest, the version information and the icon (the
# pages' emblem, drawn by librsvg at each size and packed by ImageMagick).
find_program(DV_RSVG rsvg-convert)
find_program(DV_CONVERT convert)
if(NOT DV_RSVG OR NOT DV_CONVERT)
  message(FATAL_ERROR "rsvg-convert or ImageMagick's convert is missing (they make the program's icon); "
                      "run scripts/bootstrap")
endif()
set(DV_ICON ${CMAKE_BINARY_DIR}/generated/duskvale.ico)
set(DV_ICON_PNGS "")
set(DV_ICON_COMMANDS "")
foreach(size 256 64 48 32 16)
  set(png ${CMAKE_BINARY_DIR}/generated/icon-${size}.png)
  list(APPEND DV_ICON_PNGS ${png})
  list(APPEND DV_ICON_COMMANDS COMMAND ${DV_RSVG} -w ${size} -h ${size} -o ${png}
       ${CMAKE_SOURCE_DIR}/web/src/assets/emblem.svg)
endforeach()
add_custom_command(
  OUTPUT ${DV_ICON}
  ${DV_ICON_COMMANDS}
  COMMAND ${DV_CONVERT} ${DV_ICON_PNGS} ${DV_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/web/src/assets/emblem.svg
  COMMENT "Making the program's icon"
  VERBATIM)
# The resources themselves are made per program with its version (cmake/launcher_variant.cmake).
set(DV_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/duskvale-launcher.manifest)
