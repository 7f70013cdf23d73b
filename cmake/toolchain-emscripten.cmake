# The page's WebAssembly module (web/), built with Debian's emscripten package:
#   cmake -S . -B build/web -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-emscripten.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DVE_BUILD_TESTS=OFF
# EMSCRIPTEN_ROOT names another Emscripten than the one in /usr/share/emscripten.
if(DEFINED ENV{EMSCRIPTEN_ROOT})
  set(VE_EMSCRIPTEN_ROOT $ENV{EMSCRIPTEN_ROOT})
else()
  set(VE_EMSCRIPTEN_ROOT /usr/share/emscripten)
endif()
include(${VE_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)

# The driver catches std::bad_alloc, which memory running out in the browser raises like anywhere
# else; WebAssembly's own exceptions keep the calls that may throw as cheap as plain calls.
set(CMAKE_CXX_FLAGS_INIT "-fwasm-exceptions")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fwasm-exceptions")

# Debian's Emscripten post-processes the JavaScript with Debian's node-acorn, which lies where only
# Debian's own nodejs looks by itself (a node from elsewhere does not).
if(EXISTS /usr/share/nodejs/acorn)
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
endif()
