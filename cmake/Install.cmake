# Install rules, in two components:
#
# - Program: the program, its manual page (gzipped), the README, the licence as a Debian
#   copyright file and the changelog (gzipped), under bin/, share/man/man1/ and
#   share/doc/nutrovadb/. This is also exactly what the Debian package holds.
# - Development: the libraries for other programs. The public headers of the record store, the
#   PDB module (with the fatal-error hook its failures go through) and the food record and CSV
#   codec under include/nutrovadb/, the static libraries (libnutrovadb_*.a), a CMake package
#   (find_package(NutrovaDb) gives NutrovaDb::rstore, NutrovaDb::pdb and NutrovaDb::food) and a
#   pkg-config file (nutrovadb.pc).
#
# `cmake --install` installs both; `cmake --install --component Program` the program alone.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The Debian package is named in lower case; its documents live under that name.
set(NUTROVADB_PACKAGE_NAME nutrovadb)
set(NUTROVADB_CONTACT "NutrovaDb developers <nutrovadb@example.org>")
set(NUTROVADB_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NUTROVADB_PACKAGE_NAME})

# ---- Program ------------------------------------------------------------------------------

install(TARGETS NutrovaDb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Program)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${NUTROVADB_DOC_DIR} COMPONENT Program)

# The copyright file is the licence in Debian's machine-readable form, made from LICENSE so the
# two never differ: the text after the copyright line, each line indented by one blank and an
# empty line written as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE _nutrovadb_license_lines)
set(NUTROVADB_LICENSE_TEXT "")
set(NUTROVADB_COPYRIGHT "")
foreach(line IN LISTS _nutrovadb_license_lines)
    if(line MATCHES "^Copyright \\(c\\) (.*)$")
        set(NUTROVADB_COPYRIGHT "${CMAKE_MATCH_1}")
    elseif(NOT NUTROVADB_COPYRIGHT STREQUAL "")
        if(line STREQUAL "")
            string(APPEND NUTROVADB_LICENSE_TEXT " .\n")
        else()
            string(APPEND NUTROVADB_LICENSE_TEXT " ${line}\n")
        endif()
    endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" NUTROVADB_LICENSE_TEXT "${NUTROVADB_LICENSE_TEXT}")
string(REGEX REPLACE "\n$" "" NUTROVADB_LICENSE_TEXT "${NUTROVADB_LICENSE_TEXT}")
if(NUTROVADB_COPYRIGHT STREQUAL "")
    message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/LICENSE holds no line \"Copyright (c) ...\"")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
               ${PROJECT_BINARY_DIR}/package/copyright @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${PROJECT_BINARY_DIR}/package/copyright DESTINATION ${NUTROVADB_DOC_DIR}
        COMPONENT Program)

# The manual page and the changelog are installed compressed, as Debian's tools expect (man
# reads the compressed page as it is).
find_program(NUTROVADB_GZIP gzip)
set(_nutrovadb_compressed "")
foreach(pair IN ITEMS "docs/NutrovaDb.1|NutrovaDb.1.gz" "cmake/debian/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 output)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/${output}
                       COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source}
                               -DOUTPUT=${PROJECT_BINARY_DIR}/package/${output}
                               -DGZIP=${NUTROVADB_GZIP} -P ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
                       DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/gzip_file.cmake
                       COMMENT "Compressing ${source}" VERBATIM)
    list(APPEND _nutrovadb_compressed ${PROJECT_BINARY_DIR}/package/${output})
endforeach()
add_custom_target(nutrovadb_compressed_docs ALL DEPENDS ${_nutrovadb_compressed})
install(FILES ${PROJECT_BINARY_DIR}/package/NutrovaDb.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT Program)
install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz DESTINATION ${NUTROVADB_DOC_DIR}
        COMPONENT Program)

# ---- Development --------------------------------------------------------------------------

# Installed under names of their own, so they cannot be mistaken for other libraries in lib/.
foreach(library IN ITEMS platform pdb food rstore)
    set_target_properties(${library} PROPERTIES OUTPUT_NAME nutrovadb_${library})
endforeach()

install(TARGETS platform pdb food rstore EXPORT NutrovaDbTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(NUTROVADB_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/nutrovadb)
install(FILES ${PROJECT_SOURCE_DIR}/src/rstore/rstore.h DESTINATION ${NUTROVADB_INCLUDE_DIR}/rstore
        COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/src/pdb/pdb.h
        DESTINATION ${NUTROVADB_INCLUDE_DIR}/pdb COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/src/food/food_record.h ${PROJECT_SOURCE_DIR}/src/food/csv_parser.h
              ${PROJECT_SOURCE_DIR}/src/food/csv_writer.h ${PROJECT_SOURCE_DIR}/src/food/line_notes.h
              ${PROJECT_SOURCE_DIR}/src/food/csv_form.h ${PROJECT_SOURCE_DIR}/src/food/sheet_csv.h
        DESTINATION ${NUTROVADB_INCLUDE_DIR}/food COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/src/platform/fatal.h ${PROJECT_SOURCE_DIR}/src/platform/byte_order.h
        DESTINATION ${NUTROVADB_INCLUDE_DIR}/platform COMPONENT Development)

set(NUTROVADB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NutrovaDb)
install(EXPORT NutrovaDbTargets NAMESPACE NutrovaDb:: DESTINATION ${NUTROVADB_CMAKE_DIR}
        COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NutrovaDbConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/NutrovaDbConfig.cmake
                              INSTALL_DESTINATION ${NUTROVADB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/NutrovaDbConfigVersion.cmake
                                 VERSION ${NUTROVADB_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/NutrovaDbConfig.cmake
              ${PROJECT_BINARY_DIR}/package/NutrovaDbConfigVersion.cmake
        DESTINATION ${NUTROVADB_CMAKE_DIR} COMPONENT Development)

# The pkg-config file finds its prefix from where it lies, so an installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must be relative to the prefix for nutrovadb.pc")
endif()
file(RELATIVE_PATH NUTROVADB_PC_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/nutrovadb.pc.in ${PROJECT_BINARY_DIR}/package/nutrovadb.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/nutrovadb.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
