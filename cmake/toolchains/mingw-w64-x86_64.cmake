# Cross build for Windows x64 with Debian's mingw-w64. The -posix compilers are the thread
# variant with std::mutex and std::thread; the plain names lack them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DV_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${DV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DV_MINGW_TRIPLET}-windres)

get_filename_component(DV_TOOLCHAIN_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
# Libraries built from Debian's source packages by scripts/build-windows-deps.
set(DV_WINDOWS_DEPS "${DV_TOOLCHAIN_ROOT}/build/windows-deps" CACHE PATH
    "Prefix of the libraries built for Windows by scripts/build-windows-deps")

set(CMAKE_FIND_ROOT_PATH /usr/${DV_MINGW_TRIPLET} ${DV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the program then needs only the system's own DLLs (without it Wine ends the
# program with status 53 before main, as the mingw runtime DLLs are not on its path).
# GCC 12 in C++23 mode emits std::type_info::operator== inline in every object that uses it,
# and the static libstdc++ holds the same function: the two copies are identical.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs (and gtest's discovery) run under Wine in the build tree's own prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${DV_TOOLCHAIN_ROOT}/scripts/wine-run")
