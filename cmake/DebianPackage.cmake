# SPDX-License-Identifier: ISC
# The Debian package, made by CPack: fecha in /usr/lib/cgi-bin, stripped,
# with its manual page, documentation, examples and systemd units, the
# same bytes from any build directory, at any time, under any umask.

# The Debian revision of the package of this release.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

# --- Documentation -----------------------------------------------------------
# The changelog is made as the package is made, when SOURCE_DATE_EPOCH is
# known: its newest entry carries that time.  The documents of doc/ in
# Markdown are compressed with the rest; the chart is left as it is.
set(fecha_markdown ${fecha_documents})
list(FILTER fecha_markdown INCLUDE REGEX "\\.md$")
set(fecha_other_documents ${fecha_documents})
list(FILTER fecha_other_documents EXCLUDE REGEX "\\.md$")
set(fecha_markdown_gz ${fecha_markdown})
list(TRANSFORM fecha_markdown_gz REPLACE ".*/([^/]*)$" "${PROJECT_BINARY_DIR}/debian/\\1.gz")
configure_file(cmake/InstallDebianDocs.cmake.in InstallDebianDocs.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallDebianDocs.cmake
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/debian/fecha.8.gz
  DESTINATION share/man/man8 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/copyright packaging/README.Debian
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
  ${PROJECT_BINARY_DIR}/debian/README.md.gz
  ${PROJECT_BINARY_DIR}/debian/NEWS.gz
  ${fecha_markdown_gz} ${fecha_other_documents}
  DESTINATION share/doc/fecha COMPONENT debian EXCLUDE_FROM_ALL)
# Only the package of a static build needs lintian's overrides.
if(FECHA_STATIC)
  if(FECHA_HAVE_STATIC_PIE)
    set(static_binary_tag shared-library-lacks-prerequisites)
  else()
    set(static_binary_tag statically-linked-binary)
  endif()
  configure_file(packaging/lintian-overrides.in lintian-overrides @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides
    DESTINATION share/lintian/overrides RENAME fecha
    COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# --- Control fields ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${FECHA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(FECHA_DEBIAN_ARCH)
  # A cross target's own architecture, from its toolchain file.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FECHA_DEBIAN_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
# A web server that runs CGI programs, and what starts a FastCGI one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "lighttpd | apache2 | httpd-cgi")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "spawn-fcgi")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that shows the server's local date and time")
# What the description says of the program is what this build has.
set(CPACK_PACKAGE_DESCRIPTION
  "fecha answers every request with a short Spanish page, \"Fecha y Hora\",
showing the server's local date and time. It is one program that any web
server running CGI programs can serve from /usr/lib/cgi-bin: lighttpd,
Apache httpd, busybox httpd, or nginx through fcgiwrap.")
if(fecha_fastcgi)
  string(APPEND CPACK_PACKAGE_DESCRIPTION " Started with a
listening socket, by spawn-fcgi, lighttpd or systemd, the same program
answers FastCGI requests.")
endif()

# One package holds the program and the files only a package needs.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

if(FECHA_STATIC)
  # Debian asks a statically linked package to name the sources of what
  # it links in.  CPack has no Built-Using field but writes a field's
  # value as it is, so the field rides on the line after Source.
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/tools/built-using ${CMAKE_CXX_COMPILER}
    OUTPUT_VARIABLE built_using OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_SOURCE "fecha\nBuilt-Using: ${built_using}")
else()
  # Linked dynamically, the package depends on the libraries it loads.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

# --- Reproducibility ---------------------------------------------------------
# The package's file times are SOURCE_DATE_EPOCH; the modes of its files
# are set before it is made, those of the package's own members after.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/SourceDateEpoch.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/StagingModes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebArMode.cmake)

include(CPack)
