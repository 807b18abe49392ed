# Install rules and the Debian package.
#
# The version is written down in one place, the constant NUTROVADB_VERSION in src/app/run.h, which
# is what the program prints. The project version and the package version are read from it here,
# so a package can never carry a version other than the one its program reports.

include(GNUInstallDirs)

set(NUTROVADB_VERSION_HEADER "${PROJECT_SOURCE_DIR}/src/app/run.h")
file(STRINGS "${NUTROVADB_VERSION_HEADER}" _nutrovadb_version_line
     REGEX "NUTROVADB_VERSION[ \t]*=[ \t]*\"")
if(NOT _nutrovadb_version_line MATCHES
   "NUTROVADB_VERSION[ \t]*=[ \t]*\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))\"")
    message(FATAL_ERROR
            "${NUTROVADB_VERSION_HEADER} holds no constant NUTROVADB_VERSION = \"X.Y.Z\"")
endif()
set(NUTROVADB_VERSION "${CMAKE_MATCH_1}")
set(PROJECT_VERSION "${CMAKE_MATCH_1}")
set(PROJECT_VERSION_MAJOR "${CMAKE_MATCH_2}")
set(PROJECT_VERSION_MINOR "${CMAKE_MATCH_3}")
set(PROJECT_VERSION_PATCH "${CMAKE_MATCH_4}")
set(${PROJECT_NAME}_VERSION "${CMAKE_MATCH_1}")
set(CMAKE_PROJECT_VERSION "${CMAKE_MATCH_1}")
set(CPACK_PACKAGE_VERSION_MAJOR "${CMAKE_MATCH_2}")
set(CPACK_PACKAGE_VERSION_MINOR "${CMAKE_MATCH_3}")
set(CPACK_PACKAGE_VERSION_PATCH "${CMAKE_MATCH_4}")
# Editing the constant reconfigures the build, and with it the package version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NUTROVADB_VERSION_HEADER}")

# The Debian package is named in lower case; its documents live under that name.
set(NUTROVADB_PACKAGE_NAME nutrovadb)

install(TARGETS NutrovaDb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/NutrovaDb.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NUTROVADB_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NUTROVADB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${NUTROVADB_VERSION})
set(CPACK_PACKAGE_VENDOR "NutrovaDb developers")
set(CPACK_PACKAGE_CONTACT "NutrovaDb developers <nutrovadb@example.org>")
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
