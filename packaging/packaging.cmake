# What an installation holds besides the program, its pages and its tray
# module: the systemd user unit, the cvg(1) man page and the web UI build;
# and the Debian package of all of it (CPack's DEB generator, through
# scripts/package.sh, which also declares the dependencies).

# The unit names the program where this installation puts it: written at
# install time, when the prefix is known (CPack installs under /usr).
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/cvg.service.in\" unit)
  string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/cvg.service\" \"\${unit}\")")
install(FILES ${CMAKE_BINARY_DIR}/cvg.service DESTINATION lib/systemd/user)

# cvg(1) from the program's own help texts.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/cvg.1.gz
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/gen-man.sh $<TARGET_FILE:cvg> ${CMAKE_BINARY_DIR}/cvg.1
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/cvg.1
  DEPENDS cvg ${CMAKE_SOURCE_DIR}/scripts/gen-man.sh
  COMMENT "Writing the cvg(1) man page from the help texts")
add_custom_target(cvg_man ALL DEPENDS ${CMAKE_BINARY_DIR}/cvg.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/cvg.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The web UI build, when `cvg ui build` has made one (found at configure time,
# in the folders the gateway looks through), goes to <datadir>/cvg/webui.
foreach(candidate dist/client dist .output/public build)
  set(dir ${CMAKE_SOURCE_DIR}/webui/${candidate})
  if(NOT CVG_WEBUI_BUILD AND (EXISTS ${dir}/index.html OR EXISTS ${dir}/_shell.html))
    set(CVG_WEBUI_BUILD ${dir})
  endif()
endforeach()
if(CVG_WEBUI_BUILD)
  install(DIRECTORY ${CVG_WEBUI_BUILD}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/cvg/webui)
  if(NOT EXISTS ${CVG_WEBUI_BUILD}/index.html)
    install(FILES ${CVG_WEBUI_BUILD}/_shell.html DESTINATION ${CMAKE_INSTALL_DATADIR}/cvg/webui RENAME index.html)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cvg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvantis Gateway maintainers <gateway@corvantis.ai>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OpenAI-compatible API gateway to the Corvantis agent platform")
set(CPACK_PACKAGE_DESCRIPTION
    "cvg serves OpenAI-standard clients (chat, responses, files, embeddings) by running conversation threads on the Corvantis agent platform over MCP, with admin pages, a tray launcher and a systemd user unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CVG_DEFAULT_PLATFORM_ORIGIN}")
# Depends and Suggests come from dpkg-shlibdeps, run by scripts/package.sh on
# the program and on the tray module: the module's libraries (GTK and its
# kin) are only suggested, as `cvg` itself never links them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
include(CPack)
