# Sources for one system are chosen by the names of their folders: posix/, curl/, openssl/ and
# gtk/ hold code for Linux only, windows/, winhttp/ and webview2/ code for Windows only.
# Everything else builds for both.
if(WIN32)
  set(DV_OTHER_SYSTEM_FOLDERS posix curl openssl gtk)
else()
  set(DV_OTHER_SYSTEM_FOLDERS windows winhttp webview2)
endif()
list(JOIN DV_OTHER_SYSTEM_FOLDERS "|" DV_OTHER_SYSTEM_FOLDERS_RE)

# Removes from the list in `var` every file with such a folder in its path below the source tree.
function(dv_keep_system_sources var)
  set(kept "")
  foreach(file IN LISTS ${var})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    if(NOT rel MATCHES "(^|/)(${DV_OTHER_SYSTEM_FOLDERS_RE})/")
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()
