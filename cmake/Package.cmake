# What is installed besides the binary, and the Debian package made of it (cpack -G DEB).
# The version is the project's (project() in the top CMakeLists.txt) everywhere: package,
# man page, changelog. A package is built per Debian release, on that release: its revision names
# the release it was built on (1.0-1~deb12, 1.0-1~deb13), so that each one's library
# dependencies are that release's and the newer release's package sorts higher.

set(BRENVIK_PYTHON /usr/bin/python3 CACHE FILEPATH "Python for the man page and the tests")
find_program(BRENVIK_SCDOC scdoc REQUIRED DOC "scdoc, for the man page (apt-get install scdoc)")
find_program(BRENVIK_DPKG dpkg REQUIRED)

set(BRENVIK_MAINTAINER "brenvik developers <dev@brenvik.example>"
    CACHE STRING "Maintainer field and changelog signature of the Debian package")

# The release of the build machine, from its /etc/os-release (Debian: VERSION_ID 12, 13).
set(BRENVIK_DEB_RELEASE_ID "")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release BRENVIK_OS_VERSION_ID REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([^\"]*)\"?$" "\\1" BRENVIK_OS_VERSION_ID "${BRENVIK_OS_VERSION_ID}")
  file(STRINGS /etc/os-release BRENVIK_OS_ID REGEX "^ID=")
  if(BRENVIK_OS_ID STREQUAL "ID=debian" AND BRENVIK_OS_VERSION_ID MATCHES "^[0-9]+$")
    set(BRENVIK_DEB_RELEASE_ID "~deb${BRENVIK_OS_VERSION_ID}")
  endif()
endif()
set(BRENVIK_DEB_REVISION "1${BRENVIK_DEB_RELEASE_ID}" CACHE STRING
    "Debian revision of the package (default 1~debN on Debian N)")
set(BRENVIK_DEB_VERSION ${PROJECT_VERSION}-${BRENVIK_DEB_REVISION})
set(BRENVIK_DEB_DISTRIBUTION unstable)
if(BRENVIK_DEB_RELEASE_ID STREQUAL "~deb12")
  set(BRENVIK_DEB_DISTRIBUTION bookworm)
elseif(BRENVIK_DEB_RELEASE_ID STREQUAL "~deb13")
  set(BRENVIK_DEB_DISTRIBUTION trixie)
endif()

# brenvik(1): the README's failure-code table goes into the page at build time.
set(BRENVIK_MAN_PAGE ${PROJECT_BINARY_DIR}/brenvik.1)
add_custom_command(
  OUTPUT ${BRENVIK_MAN_PAGE} ${BRENVIK_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E env SCDOC=${BRENVIK_SCDOC}
          ${BRENVIK_PYTHON} ${PROJECT_SOURCE_DIR}/docs/man_page.py ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/docs/brenvik.1.scd ${PROJECT_VERSION} ${BRENVIK_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/man_page.py ${PROJECT_SOURCE_DIR}/docs/brenvik.1.scd
          ${PROJECT_SOURCE_DIR}/README.md
  COMMENT "Building the man page brenvik(1)"
  VERBATIM)
add_custom_target(brenvik_man_page ALL DEPENDS ${BRENVIK_MAN_PAGE}.gz)

install(FILES ${BRENVIK_MAN_PAGE}.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/brenvik
        DESTINATION share/bash-completion/completions)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/install-strongswan-layout.sh DESTINATION lib/brenvik)
# The layout's control script and tunnel hook and the files they source, templates the layout
# script finds beside itself (its LIBRARIES).
set(BRENVIK_LAYOUT_TEMPLATES ipsec.in updown.in common.sh daemon.sh dns.sh kernel-esp.sh hold.sh
    reestablish.sh kernel-ours.awk)
list(TRANSFORM BRENVIK_LAYOUT_TEMPLATES PREPEND ${PROJECT_SOURCE_DIR}/scripts/layout/)
install(FILES ${BRENVIK_LAYOUT_TEMPLATES} DESTINATION lib/brenvik/layout)

# Files only the Debian package carries; `cmake --install` leaves them out. The package has a
# Debian revision, so its changelog is changelog.Debian.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION share/doc/brenvik COMPONENT debian EXCLUDE_FROM_ALL)

execute_process(COMMAND ${BRENVIK_DPKG} --print-architecture OUTPUT_VARIABLE BRENVIK_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(BRENVIK_DEB_FILE ${PROJECT_BINARY_DIR}/package/brenvik_${BRENVIK_DEB_VERSION}_${BRENVIK_DEB_ARCH}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BRENVIK_DEB_REVISION})
set(CPACK_PACKAGE_CONTACT ${BRENVIK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRENVIK_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line IKEv2/IPsec VPN client
brenvik signs a user in to their organisation's Brenvik account service,
lists the organisation's VPN servers and brings an IKEv2/IPsec tunnel to
one of them up or down. It drives a private strongSwan charon daemon of
its own, which this package sets up under /usr/local/brenvik/strongswan.")
# The libraries it links (the C++ runtime, libc, utf8proc) come from dpkg-shlibdeps. libcurl and
# OpenSSL are loaded at run time, where dpkg-shlibdeps cannot see them, so their lowest usable
# versions are named here: libcurl 7.85.0 for CURLOPT_PROTOCOLS_STR (its other calls are older:
# curl_url_strerror 7.80.0, curl_version_info's CA paths 7.70.0), OpenSSL 3.0.0 for the 3.0 API
# (providers, encoders, X509_STORE_load_file). Debian 13's libcurl4t64 and libssl3t64 provide both
# names with their versions. The rest are the daemon and the programs brenvik and the layout's
# control script and tunnel hook run (nftables: the hold that keeps traffic beside the tunnel).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libssl3 (>= 3.0.0), ca-certificates, strongswan-charon, strongswan-swanctl, libstrongswan-standard-plugins, libcharon-extra-plugins, dmidecode, net-tools, sudo, mount, iproute2, nftables, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
