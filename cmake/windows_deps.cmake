# Libraries of the Windows build. libgcrypt (SHA-256 with the CPU's SHA instructions) is Debian's
# mingw package; libsodium's Ed25519 + BLAKE2b and libidn2 come from Debian's source packages,
# built by scripts/build-windows-deps into build/windows-deps. nlohmann-json is header-only.

function(dv_import_static name library header)
  find_library(DV_${name}_LIBRARY NAMES ${library})
  find_path(DV_${name}_INCLUDE_DIR ${header})
  if(NOT DV_${name}_LIBRARY OR NOT DV_${name}_INCLUDE_DIR)
    message(FATAL_ERROR "${library} for Windows not found; run scripts/bootstrap "
                        "(it runs scripts/build-windows-deps)")
  endif()
  add_library(DV::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(DV::${name} PROPERTIES IMPORTED_LOCATION ${DV_${name}_LIBRARY})
  target_include_directories(DV::${name} SYSTEM INTERFACE ${DV_${name}_INCLUDE_DIR})
endfunction()

# Static archives only: a DLL import library of the same name must never be picked.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
dv_import_static(gpg_error gpg-error gpg-error.h)
dv_import_static(gcrypt gcrypt gcrypt.h)
target_link_libraries(DV::gcrypt INTERFACE DV::gpg_error ws2_32)
dv_import_static(sodium sodium sodium.h)
target_compile_definitions(DV::sodium INTERFACE SODIUM_STATIC)
dv_import_static(idn2 idn2 idn2.h)
target_compile_definitions(DV::idn2 INTERFACE IDN2_STATIC)

# nlohmann-json from Debian's package: "-isystem /usr/include" would put the host's C headers
# before mingw's, so the include folder is one that holds only a link to the library's folder.
set(DV_JSON_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
if(NOT EXISTS ${DV_JSON_INCLUDE}/nlohmann/json.hpp)
  if(NOT EXISTS /usr/include/nlohmann/json.hpp)
    message(FATAL_ERROR "nlohmann-json3-dev is missing; run scripts/bootstrap")
  endif()
  file(MAKE_DIRECTORY ${DV_JSON_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${DV_JSON_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${DV_JSON_INCLUDE})

# The system services the Windows backends call.
set(DV_WINDOWS_SYSTEM_LIBRARIES winhttp rstrtmgr crypt32 bcrypt ws2_32 shell32 ole32 advapi32 user32 userenv
    shlwapi)
