# The two Debian packages, made by CPack's DEB generator (cpack -G DEB in the
# build folder, or the "package" target):
#
#   korvane-updater        the updater, the helper and the files it carries
#                          (/usr/libexec/korvane), the stand-in tools, the
#                          trusted keys, and the helper's socket and service
#                          units in /lib/systemd/system, enabled by the
#                          maintainer scripts with deb-systemd-helper
#   korvane-release-tools  korvane-release, resources-server and
#                          sign-package, without any client code
#
# Each folder's install rules name their component (the top-level
# CMakeLists.txt sets the default per folder). What only a package holds (the
# units, the copyright and changelog) is left out of a plain cmake --install,
# which must never write into the machine's unit folder.
set(KORVANE_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING
  "Version of the Debian packages (a Debian version: upstream[-revision])")
if(NOT KORVANE_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*(-[A-Za-z0-9.+~]+)?$")
  message(FATAL_ERROR "KORVANE_PACKAGE_VERSION must be a Debian version, not '${KORVANE_PACKAGE_VERSION}'")
endif()

set(_korvane_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(_korvane_debian_out ${PROJECT_BINARY_DIR}/packaging/debian)
set(_korvane_maintainer "Korvane <updater@korvane.example>")
string(TIMESTAMP _korvane_changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)

# The maintainer scripts carry the helper version and key serial of this
# build, so that the package refuses itself before anything is unpacked when
# the machine has a newer helper or key set.
foreach(script preinst postinst prerm postrm)
  configure_file(${_korvane_debian}/${script}.in ${_korvane_debian_out}/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

find_program(KORVANE_GZIP_PROGRAM gzip REQUIRED)
foreach(package korvane-updater korvane-release-tools)
  set(KORVANE_DEBIAN_PACKAGE ${package})
  configure_file(${_korvane_debian}/changelog.in ${_korvane_debian_out}/${package}/changelog @ONLY)
  # -n: no name or time in the header, so an unchanged entry packs alike.
  execute_process(COMMAND ${KORVANE_GZIP_PROGRAM} -9 -n -c ${_korvane_debian_out}/${package}/changelog
    OUTPUT_FILE ${_korvane_debian_out}/${package}/changelog.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the ${package} changelog failed")
  endif()
endforeach()

install(FILES ${_korvane_debian}/com.Korvane.InstallHelper.socket
              ${_korvane_debian}/com.Korvane.InstallHelper.service
  DESTINATION /lib/systemd/system COMPONENT updater EXCLUDE_FROM_ALL)
install(FILES ${_korvane_debian}/copyright ${_korvane_debian_out}/korvane-updater/changelog.gz
  DESTINATION share/doc/korvane-updater COMPONENT updater EXCLUDE_FROM_ALL)
install(FILES ${_korvane_debian}/copyright ${_korvane_debian_out}/korvane-release-tools/changelog.gz
  DESTINATION share/doc/korvane-release-tools COMPONENT tools EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_VERSION ${KORVANE_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${_korvane_maintainer})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://korvane.example/updater")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL updater tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${KORVANE_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${_korvane_maintainer})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME korvane-updater)
set(CPACK_DEBIAN_UPDATER_PACKAGE_SECTION admin)
# deb-systemd-helper and deb-systemd-invoke, and the X11 libraries that
# JUCE opens at run time, which dpkg-shlibdeps cannot see; the libraries the
# programs link come from shlibdeps.
set(CPACK_DEBIAN_UPDATER_PACKAGE_DEPENDS
  "init-system-helpers (>= 1.54~), libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1")
set(CPACK_DEBIAN_UPDATER_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
  "updater for Korvane's products, with its privileged install helper
The updater brings one of Korvane's installed products up to date: it asks
the resources server for the product's latest release, downloads and checks
the signed installer, installs it through a privileged helper and starts the
product again, showing one small window meanwhile.
.
The package installs the helper as a socket-activated system service that
permits the packaged updater for every user: what it installs as root rests
on the maker's signatures, not on who asks.")
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA
  ${_korvane_debian_out}/preinst ${_korvane_debian_out}/postinst
  ${_korvane_debian_out}/prerm ${_korvane_debian_out}/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME korvane-release-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "tools to sign and publish releases for the Korvane updater
korvane-release turns a payload folder into a signed package, a disk image
and a product description in a catalog; sign-package signs packages with a
maker's Ed25519 key; resources-server serves a catalog or exports it as
static files for nginx or a CDN.
.
The tools hold none of the updater's client code and need no helper.")

include(CPack)
