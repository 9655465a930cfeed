# Desktop integration under the install prefix: the program, its .desktop file (the handler of the
# ondrel-sign scheme) and the hicolor icons. scripts/register-scheme makes it the user's handler.
include(GNUInstallDirs)
set(ONDREL_IDENTIFIER br.com.ondrel.SigningAgent)
install(TARGETS ondrel_signing_agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Exec names the program under the prefix given to `cmake --install`, known only at install time.
install(CODE "
  file(READ \"${CMAKE_CURRENT_LIST_DIR}/ondrel-signing-agent.desktop.in\" text)
  string(REPLACE @ONDREL_INSTALLED_PROGRAM@ \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ondrel_signing_agent\" text \"\${text}\")
  string(REPLACE @ONDREL_IDENTIFIER@ ${ONDREL_IDENTIFIER} text \"\${text}\")
  set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${ONDREL_IDENTIFIER}.desktop\")
  message(STATUS \"Installing: \${out}\")
  file(WRITE \"\${out}\" \"\${text}\")
")
set(icons ${CMAKE_SOURCE_DIR}/app/icons)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${icons}/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
    RENAME ${ONDREL_IDENTIFIER}.png)
endforeach()
install(FILES ${icons}/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${ONDREL_IDENTIFIER}.svg)
