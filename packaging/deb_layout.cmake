# Run by CPack on the staged tree before it is packed: the shipped config.ini
# becomes the administrator's /etc/tessel/config.ini (a conffile, kept over
# upgrades), and share/tessel/config.ini points at it so the programs find it
# where an install puts it.
file(GLOB_RECURSE shipped LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/tessel/config.ini")
list(LENGTH shipped count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one share/tessel/config.ini in the staged tree, found: ${shipped}")
endif()
get_filename_component(share_dir "${shipped}" DIRECTORY)
if(NOT share_dir MATCHES "/usr/share/tessel$")
  message(FATAL_ERROR "the package's prefix must be /usr, not the one of ${shipped}")
endif()
string(REGEX REPLACE "/usr/share/tessel$" "" root "${share_dir}")
file(MAKE_DIRECTORY "${root}/etc/tessel")
file(RENAME "${shipped}" "${root}/etc/tessel/config.ini")
file(CREATE_LINK /etc/tessel/config.ini "${shipped}" SYMBOLIC)
