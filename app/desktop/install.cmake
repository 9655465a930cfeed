# The installed layout under the prefix. The agent owns lib/ondrel-signing-agent/ and an update changes
# nothing else (app/update/install.hpp): the program in a folder of its version there, a `current` link
# naming that version, and the mark that lists what the installation put in the folder. bin/ holds
# only a link to the current program; the .desktop file (the handler of the ondrel-sign scheme) and the
# hicolor icons stay where the desktop looks. scripts/register-scheme makes it the user's handler.
set(ONDREL_IDENTIFIER br.com.ondrel.SigningAgent)
set(ONDREL_OWNED_DIR lib/ondrel-signing-agent)
install(TARGETS ondrel_signing_agent RUNTIME DESTINATION ${ONDREL_OWNED_DIR}/${PROJECT_VERSION}/bin)
# The links, the mark and the .desktop file depend on the prefix given to `cmake --install`, known only
# then; install_layout.cmake runs at that time.
install(CODE "
  set(ONDREL_OWNED_DIR \"${ONDREL_OWNED_DIR}\")
  set(ONDREL_VERSION \"${PROJECT_VERSION}\")
  set(ONDREL_IDENTIFIER \"${ONDREL_IDENTIFIER}\")
  set(ONDREL_DESKTOP_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/ondrel-signing-agent.desktop.in\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_layout.cmake\")
")
set(icons ${CMAKE_SOURCE_DIR}/app/icons)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${icons}/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${ONDREL_IDENTIFIER}.png)
endforeach()
install(FILES ${icons}/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${ONDREL_IDENTIFIER}.svg)
