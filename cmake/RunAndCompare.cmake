# Runs a program and compares what it prints with a checked-in file, byte for byte.
#   cmake -DPROGRAM=... [-DEMULATOR="a;b"] [-DARGS="x;y"] [-DINPUT=file] -DEXPECTED=file
#         [-DOUTPUT=file] -P RunAndCompare.cmake
# OUTPUT, when given, keeps the output for later tests.
if(NOT OUTPUT)
    string(MD5 tag "${PROGRAM};${ARGS}")
    set(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/run-${tag}.out")
endif()
if(NOT INPUT)
    set(INPUT /dev/null)
endif()
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
                INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with '${status}'")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED}
                RESULT_VARIABLE differs)
if(differs)
    find_program(DIFF diff)
    if(DIFF)
        execute_process(COMMAND ${DIFF} ${EXPECTED} ${OUTPUT} OUTPUT_VARIABLE d)
        string(SUBSTRING "${d}" 0 3000 d)
    endif()
    message(FATAL_ERROR "output of ${PROGRAM} differs from ${EXPECTED}:\n${d}")
endif()
