# The stricter warnings the product's own code is held to, on top of -Wall -Wextra -Wpedantic for
# everything: a local name hiding another, and implicit conversions that may change a value or
# its sign. They apply to the sources of a target only (PRIVATE), not to the code that includes
# its headers; tests, fuzz targets and benchmarks are not held to them. A build fails on them
# only where warnings are errors (.ci/run builds with -Werror).
function(nutrovadb_strict_warnings)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE -Wshadow -Wconversion -Wsign-conversion)
    endforeach()
endfunction()
