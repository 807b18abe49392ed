# Compresses one file the way Debian's tools expect: gzip -9 -n, so the result has no time stamp
# and no file name in its header, and is the same bytes for the same input on every build.
# Without a gzip program, CMake's own compressor writes the file instead (its header then holds
# the time of the build).
#
#     cmake -DINPUT=file -DOUTPUT=file.gz [-DGZIP=/usr/bin/gzip] -P gzip_file.cmake
if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "gzip_file.cmake needs -DINPUT=... and -DOUTPUT=...")
endif()
if(GZIP)
    execute_process(COMMAND "${GZIP}" -9 -n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        file(REMOVE "${OUTPUT}")
        message(FATAL_ERROR "${GZIP} -9 -n failed on ${INPUT}: ${status}")
    endif()
else()
    file(ARCHIVE_CREATE OUTPUT "${OUTPUT}" PATHS "${INPUT}" FORMAT raw COMPRESSION GZip
         COMPRESSION_LEVEL 9)
endif()
