# Installs the systemd units and the system user's sysusers.d entry, made from their templates
# (NAME.in beside this file) as they are installed, so that they name the programs where this
# install puts them: the prefix is known only then (`cmake --install --prefix /opt/x`, or /usr
# when CPack installs for the Debian packages). Run from the install script, with
#   CORVANE_UNITS_SOURCE  this folder
#   CORVANE_UNITS_WORK    a folder of the build where the made files wait to be installed
#   CORVANE_UNITS         the unit files to make
#   CORVANE_PKGDIR, CORVANE_BINDIR, CORVANE_DOCDIR  the package folder, the programs' folder and
#                         the server's documentation, relative to the prefix or absolute
# In the templates: @PKGDIR@, @BINDIR@, @DOCDIR@ and @UNITDIR@, each a full path.

# Where the files go: below the prefix (DESTDIR before it, which file(INSTALL) adds).
set(unitdir_dest "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(sysusersdir_dest "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d")

# What they say: the full paths on the installed system, which DESTDIR is not part of.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
foreach(name PKGDIR BINDIR DOCDIR)
  if(IS_ABSOLUTE "${CORVANE_${name}}")
    set(${name} "${CORVANE_${name}}")
  else()
    set(${name} "${prefix}/${CORVANE_${name}}")
  endif()
endforeach()
set(UNITDIR "${prefix}/lib/systemd/system")

# Made in a folder of this install's own, so that two installs at once (the tests and CPack,
# say) never make each other's files.
string(MD5 install_key "$ENV{DESTDIR}|${prefix}")
set(made "${CORVANE_UNITS_WORK}/${install_key}")
file(REMOVE_RECURSE "${made}")
set(units)
foreach(unit IN LISTS CORVANE_UNITS)
  configure_file("${CORVANE_UNITS_SOURCE}/${unit}.in" "${made}/${unit}" @ONLY)
  list(APPEND units "${made}/${unit}")
endforeach()
configure_file("${CORVANE_UNITS_SOURCE}/corvane.sysusers.conf.in" "${made}/corvane.conf" @ONLY)

set(permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL DESTINATION "${unitdir_dest}" TYPE FILE ${permissions} FILES ${units})
file(INSTALL DESTINATION "${sysusersdir_dest}" TYPE FILE ${permissions} FILES "${made}/corvane.conf")
file(REMOVE_RECURSE "${made}")
