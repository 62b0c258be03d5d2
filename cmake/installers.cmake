# The installers, versioned from the project: `cmake --build <tree> --target installer` writes
# <tree>/installer/Duskvale_<version>_x86_64-setup.sh (Linux, makeself) or
# Duskvale_<version>_x64-setup.exe (Windows, NSIS; signed when DUSKVALE_SIGN_PKCS12 and
# DUSKVALE_SIGN_PASSWORD are set in the environment, see packaging/windows/make-installer).
if(WIN32)
  set(DV_INSTALLER_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/windows/make-installer)
  set(DV_INSTALLER_OPTIONS "")
  set(DV_INSTALLER_EXTRA "")
  # The WebView2 loader: loaded by the program when it opens its window (never imported, so the
  # import table does not name it), from outside the toolchain.
  if(DEFINED DV_WEBVIEW2_LOADER_DIR)
    list(APPEND DV_INSTALLER_OPTIONS --load WebView2Loader.dll)
    list(APPEND DV_INSTALLER_EXTRA ${DV_WEBVIEW2_LOADER_DIR})
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(DV_INSTALLER_SCRIPT ${CMAKE_SOURCE_DIR}/packaging/linux/make-installer)
  set(DV_INSTALLER_OPTIONS "")
  set(DV_INSTALLER_EXTRA "")
endif()

if(DEFINED DV_INSTALLER_SCRIPT)
  add_custom_target(installer
    COMMAND ${DV_INSTALLER_SCRIPT} ${DV_INSTALLER_OPTIONS} $<TARGET_FILE:duskvale-launcher> ${DV_VERSION}
            ${CMAKE_BINARY_DIR}/installer ${DV_INSTALLER_EXTRA}
    DEPENDS duskvale-launcher
    COMMENT "Installer of Duskvale Launcher ${DV_VERSION}"
    VERBATIM)
endif()
