# The Debian package: the Program component of the install rules (cmake/Install.cmake) under
# /usr, with the version read from the program (cmake/Version.cmake). It is built as Debian's
# own tools expect a binary package to be: a copyright file and a changelog in its document
# directory, the manual page and the changelog compressed with gzip -9 -n, the program stripped;
# the package test runs lintian on it.

set(CPACK_PACKAGE_VERSION_MAJOR "${PROJECT_VERSION_MAJOR}")
set(CPACK_PACKAGE_VERSION_MINOR "${PROJECT_VERSION_MINOR}")
set(CPACK_PACKAGE_VERSION_PATCH "${PROJECT_VERSION_PATCH}")

# Only the program's component goes into the package; the libraries are for `cmake --install`.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Program;/")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NUTROVADB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${NUTROVADB_VERSION})
set(CPACK_PACKAGE_VENDOR "NutrovaDb developers")
set(CPACK_PACKAGE_CONTACT "${NUTROVADB_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "converter between CSV food lists and Palm OS food databases")
# Debian shows the long description as written: its lines are kept short here.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "NutrovaDb converts the food lists of a handheld food-logging application\n"
       "between comma-separated text files and Palm OS record databases (.pdb).\n"
       "An import turns a CSV food list, one food per line with its group,\n"
       "category, serving, description, calories and 21 nutrient amounts, into\n"
       "one database per food group; an export writes the records of a food\n"
       "database back as a CSV file in the same layout.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME ${NUTROVADB_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are those of the program's shared libraries (the C and C++ runtime), as
# dpkg-shlibdeps finds them with their versions. Where that tool is missing, the options file below
# names the runtime packages by hand instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Read by cpack when it runs, so the choice follows the machine that builds the package.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/NutrovaDbCPackOptions.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" @ONLY CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
    find_program(NUTROVADB_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(NOT NUTROVADB_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
    endif()
endif()
]])

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build[^/]*/" "/out/" "/[.]cache/")

include(CPack)
