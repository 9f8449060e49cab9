# Compile options shared by the project's targets.

# Pins the filter's arithmetic: every float operation rounded on its own, no contraction into
# fused multiply-add, nothing fast-math. Target options come after CMAKE_CXX_FLAGS and the build
# type's flags, so they win over whatever the user passes. -fno-math-errno keeps sqrtf one
# instruction; the filter never takes the root of a negative number. Clang says when these
# override a user's flag; that is their purpose, so it is not warned about. C sources (a C test
# that computes its own readings) get the same.
function(quarvel_exact_float target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang,AppleClang>:-fno-fast-math;-ffp-contract=off;-fno-math-errno>
        $<$<COMPILE_LANG_AND_ID:C,GNU,Clang,AppleClang>:-fno-fast-math;-ffp-contract=off;-fno-math-errno>
        $<$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>:-Wno-overriding-t-option>
        $<$<COMPILE_LANG_AND_ID:C,Clang,AppleClang>:-Wno-overriding-t-option>
        $<$<COMPILE_LANG_AND_ID:CXX,MSVC>:/fp:precise>
        $<$<COMPILE_LANG_AND_ID:C,MSVC>:/fp:precise>)
endfunction()

# Keeps the filter's updates scalar. The SLP vectoriser packs the quaternion's four components
# into vectors: fewer instructions, but shuffles on the chain from one update's quaternion to
# the next, which is what bounds a filter's rate (measured in bench/: g++ 12 -O3, nine-axis C++
# update 184 -> 175 cycles; clang 14 -O3, six-axis 129 -> 115). Same bits either way.
function(quarvel_scalar_updates target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-tree-slp-vectorize>
        $<$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>:-fno-slp-vectorize>)
endfunction()

function(quarvel_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang,AppleClang>:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wdouble-promotion>
        $<$<COMPILE_LANG_AND_ID:C,GNU,Clang,AppleClang>:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wdouble-promotion>
        $<$<OR:$<COMPILE_LANG_AND_ID:CXX,MSVC>,$<COMPILE_LANG_AND_ID:C,MSVC>>:/W4>)
    if(QUARVEL_WERROR)
        target_compile_options(${target} PRIVATE
            $<$<OR:$<C_COMPILER_ID:GNU,Clang,AppleClang>,$<CXX_COMPILER_ID:GNU,Clang,AppleClang>>:-Werror>)
    endif()
endfunction()

option(QUARVEL_WERROR "Treat warnings in the project's own code as errors" OFF)
