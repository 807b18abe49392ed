# The version is written down in one place, the constant NUTROVADB_VERSION in src/app/run.h, which
# is what the program prints. The project version, the package versions (Debian, CMake,
# pkg-config) are read from it here, so no package can carry a version other than the one its
# program reports.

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
# Editing the constant reconfigures the build, and with it every package version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NUTROVADB_VERSION_HEADER}")
