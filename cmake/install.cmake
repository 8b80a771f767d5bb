# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr     (DESTDIR=... to stage)
#   (cd build && cpack -G DEB)             orlune-linux-input_2_<arch>.deb
#
# Layout, relative to the prefix (/usr for the package):
#   libexec/orlune/orlune-linux-input                  the helper
#   share/man/man1/orlune-linux-input.1.gz             its manual page
#   lib/udev/rules.d/70-orlune-linux-input.rules       /dev/uinput access
#   share/doc/orlune-linux-input/{README.md,copyright,changelog.gz}
include(GNUInstallDirs)

# cpack, like cmake --install, packages what has been built: it does not first
# build the whole tree (the real-kernel tests' programs too) for a package that
# holds the helper and its documents alone. Build before packaging.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The application starts the helper by its full path; nobody runs it from a
# shell, so it belongs under libexec, in the application's own directory.
option(ORLUNE_INSTALL_IN_BINDIR
       "Install the helper in the bindir, on the PATH, instead of <libexecdir>/orlune" OFF)
if(ORLUNE_INSTALL_IN_BINDIR)
  set(ORLUNE_HELPER_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(ORLUNE_HELPER_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/orlune)
endif()
# udev reads its rules from <prefix>/lib/udev/rules.d for the prefixes /usr
# and /usr/local. This is not CMAKE_INSTALL_LIBDIR, which is multiarch
# (lib/x86_64-linux-gnu) on Debian.
set(ORLUNE_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Directory of the udev rule, relative to the prefix or absolute")

set(orlune_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(orlune_generated ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${orlune_generated})

# Manual pages and changelogs are shipped compressed with gzip -9n: the best
# compression, and no file name or time stamp, so that builds are identical.
find_program(ORLUNE_GZIP gzip REQUIRED)
function(orlune_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ORLUNE_GZIP} -9n --stdout ${PROJECT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}")
endfunction()
set(orlune_man_page ${orlune_generated}/orlune-linux-input.1.gz)
set(orlune_changelog ${orlune_generated}/changelog.gz)
orlune_gzip(docs/orlune-linux-input.1 ${orlune_man_page})
orlune_gzip(packaging/changelog ${orlune_changelog})
add_custom_target(orlune_packaging_docs ALL DEPENDS ${orlune_man_page} ${orlune_changelog})

# The copyright file in Debian's machine-readable format, with the licence
# text of LICENSE (MIT, which Debian calls Expat) as its indented body.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE orlune_license)
string(FIND "${orlune_license}" "Permission is hereby granted" orlune_license_start)
string(SUBSTRING "${orlune_license}" ${orlune_license_start} -1 orlune_license)
string(STRIP "${orlune_license}" orlune_license)
string(REPLACE "\n\n" "\n.\n" orlune_license "${orlune_license}")
string(REPLACE "\n" "\n " ORLUNE_LICENSE_TEXT " ${orlune_license}")
configure_file(${orlune_packaging}/copyright.in ${orlune_generated}/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

install(TARGETS orlune-linux-input RUNTIME DESTINATION ${ORLUNE_HELPER_INSTALL_DIR})
# A stripping install (cpack, cmake --install --strip) also drops the
# compiler's .comment and .note sections, as Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"${CMAKE_STRIP}\")
    set(helper \"${ORLUNE_HELPER_INSTALL_DIR}/orlune-linux-input\")
    if(NOT IS_ABSOLUTE \"\${helper}\")
      set(helper \"\${CMAKE_INSTALL_PREFIX}/\${helper}\")
    endif()
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${helper}\" COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${orlune_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${orlune_packaging}/70-orlune-linux-input.rules DESTINATION ${ORLUNE_UDEV_RULES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${orlune_generated}/copyright ${orlune_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Maintainer scripts: after installing and after removing, a running udev
# reloads its rules and applies them to /dev/uinput (udev reloads changed
# rules by itself, but only a trigger applies them to the existing node).
foreach(script postinst postrm)
  set(ORLUNE_SCRIPT ${script})
  if(script STREQUAL "postinst")
    set(ORLUNE_SCRIPT_ACTIONS configure)
  else()
    set(ORLUNE_SCRIPT_ACTIONS remove)
  endif()
  configure_file(${orlune_packaging}/maintainer-script.in ${orlune_generated}/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(ORLUNE_PACKAGE_MAINTAINER "orlune maintainers <maintainers@orlune.example>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlune-linux-input)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR orlune)
set(CPACK_PACKAGE_CONTACT ${ORLUNE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "global shortcut and paste helper of the orlune dictation application")
# The extended description, its lines as they appear in the control file.
set(CPACK_PACKAGE_DESCRIPTION [[
The orlune dictation application starts this helper as a child process and
drives it through a line protocol on its standard input and output. The
helper reads every physical keyboard through the kernel's event devices and
reports one configured global shortcut, whatever window has the focus, and
pastes by typing Ctrl+V on a virtual keyboard of its own, made through uinput.

The package installs a udev rule that gives the user of the active local
session write access to /dev/uinput. Reading the keyboards needs membership
of the input group, whose members can read every keystroke typed on the
machine.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORLUNE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends computed from the binary's shared libraries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${orlune_generated}/postinst ${orlune_generated}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Lintian (run with -I -E --pedantic) finds nothing else in the package; the
# test packaging_deb_lintian fails on any tag that is not listed here.
#  - spare-manual-page (info): a manual page in section 1 should document a
#    program on the PATH, and the helper lies under libexec, where only the
#    application starts it. The page is there for the people who install,
#    troubleshoot or drive the helper: `man orlune-linux-input`. With
#    ORLUNE_INSTALL_IN_BINDIR the tag does not arise.
set(ORLUNE_LINTIAN_EXPLAINED_TAGS "spare-manual-page")

if(BUILD_TESTING)
  add_subdirectory(${orlune_packaging}/tests ${orlune_generated}/tests)
endif()
