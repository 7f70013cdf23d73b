# What `cmake --install` puts where. On Linux the usual tree: bin/xsndconv and the README under
# share/doc/xsndconv. On Windows the folder of the release archive: xsndconv.exe with the guide
# for people who never open a terminal, README.txt, beside it.
include(GNUInstallDirs)

if(WIN32)
  function(ve_write_windows_guide output)
    set(VERSION ${PROJECT_VERSION})
    # Notepad on older Windows shows LF-only text as one long line.
    configure_file(${PROJECT_SOURCE_DIR}/docs/windows-guide.txt ${output} @ONLY NEWLINE_STYLE CRLF)
  endfunction()
  ve_write_windows_guide(${PROJECT_BINARY_DIR}/README.txt)
  install(TARGETS xsndconv RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
else()
  install(TARGETS xsndconv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
