# Binaries that anyone can rebuild byte for byte: the same commit gives the same bytes whatever
# folder it is built in, and whenever.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # __FILE__ and any debug information name files relative to the source and build folders.
  # Only in Release, the configuration that is shipped (it carries no debug information):
  # debuggers of the other configurations find the sources by their full paths. The build
  # folder comes second because it may lie inside the source folder, and the last match wins.
  add_compile_options(
    "$<$<CONFIG:Release>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
    "$<$<CONFIG:Release>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>")
endif()
if(MINGW)
  # GNU ld stamps a PE image with the time of linking; without it the field holds 0.
  add_link_options(LINKER:--no-insert-timestamp)
endif()
