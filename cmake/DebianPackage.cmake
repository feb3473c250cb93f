# SPDX-License-Identifier: ISC
# The Debian package, made by CPack: fecha in /usr/lib/cgi-bin, stripped,
# with its copyright file and a changelog made from NEWS, the same bytes
# from any build directory, at any time, under any umask.

# --- Documentation -----------------------------------------------------------
# The changelog is made as fecha is installed, when SOURCE_DATE_EPOCH is
# known: its newest entry carries that time.
configure_file(cmake/InstallChangelog.cmake.in InstallChangelog.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/InstallChangelog.cmake)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
  DESTINATION share/doc/fecha)
# Only the package needs lintian's overrides.
if(FECHA_HAVE_STATIC_PIE)
  set(static_binary_tag shared-library-lacks-prerequisites)
else()
  set(static_binary_tag statically-linked-binary)
endif()
configure_file(packaging/lintian-overrides.in lintian-overrides @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides
  DESTINATION share/lintian/overrides RENAME fecha
  COMPONENT debian EXCLUDE_FROM_ALL)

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
# The servers that run CGI programs themselves.
set(CPACK_DEBIAN_PACKAGE_ENHANCES "lighttpd, apache2, busybox")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that shows the server's local date and time")
set(CPACK_PACKAGE_DESCRIPTION
  "fecha answers every request with a short Spanish page, \"Fecha y Hora\",
showing the server's local date and time. It is one statically linked
program that any web server running CGI programs can serve from
/usr/lib/cgi-bin: lighttpd, Apache httpd, busybox httpd, or nginx
through fcgiwrap. Started with a listening socket, by spawn-fcgi,
lighttpd or systemd, the same program answers FastCGI requests.")

# One package holds the program and the files only a package needs.
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

# Debian asks a statically linked package to name the sources of what it
# links in.  CPack has no Built-Using field but writes a field's value as
# it is, so the field rides on the line after Source.
if(FECHA_STATIC)
  set(linked_in)
  if(fecha_fastcgi)
    set(linked_in ${FCGI_LIBRARY} ${FCGIPP_LIBRARY})
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/tools/built-using ${CMAKE_CXX_COMPILER} ${linked_in}
    OUTPUT_VARIABLE built_using OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(CPACK_DEBIAN_PACKAGE_SOURCE "fecha\nBuilt-Using: ${built_using}")
endif()

# --- Reproducibility ---------------------------------------------------------
# The package's file times are SOURCE_DATE_EPOCH; the modes of the
# package's own members are fixed after the fact.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/SourceDateEpoch.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebArMode.cmake)

include(CPack)
