# Finding the system libraries the build uses. Where one is missing, the
# configuration stops at once and names the Debian package that brings it
# (scripts/deps.sh installs them all), instead of a compiler error later.

function(qzv_missing WHAT DEBIAN_PACKAGE)
  message(FATAL_ERROR "${WHAT} is missing: install the Debian package ${DEBIAN_PACKAGE} "
                      "(apt-get install ${DEBIAN_PACKAGE}), or run scripts/deps.sh, which installs "
                      "every package the build needs.")
endfunction()

# find_package(NAME ...) for a library of DEBIAN_PACKAGE.
macro(qzv_find_package NAME DEBIAN_PACKAGE)
  find_package(${NAME} ${ARGN})
  if(NOT ${NAME}_FOUND)
    qzv_missing("${NAME}" ${DEBIAN_PACKAGE})
  endif()
endmacro()

# pkg_check_modules(PREFIX IMPORTED_TARGET MODULE) for a library of
# DEBIAN_PACKAGE.
macro(qzv_pkg_check PREFIX MODULE DEBIAN_PACKAGE)
  pkg_check_modules(${PREFIX} IMPORTED_TARGET ${MODULE})
  if(NOT ${PREFIX}_FOUND)
    qzv_missing("The library ${MODULE}" ${DEBIAN_PACKAGE})
  endif()
endmacro()

# The folder that holds HEADER, into VARIABLE, for headers of
# DEBIAN_PACKAGE.
macro(qzv_find_header VARIABLE HEADER DEBIAN_PACKAGE)
  find_path(${VARIABLE} ${HEADER})
  if(NOT ${VARIABLE})
    qzv_missing("The header ${HEADER}" ${DEBIAN_PACKAGE})
  endif()
endmacro()
