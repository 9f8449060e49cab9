# The Arduino library: QuarvelAHRS-<version>.zip, for the IDE's "Add .ZIP Library". It holds the
# filter's two files, the robust layer's, the calibration step and the board-side magnetometer
# fit under src/ (Arduino compiles every file there, so not the self-test driver),
# library.properties, keywords.txt and the sketches in examples/.
set(arduino_stage ${CMAKE_CURRENT_BINARY_DIR}/arduino)
set(arduino_zip ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRS-${PROJECT_VERSION}.zip)
configure_file(${CMAKE_CURRENT_LIST_DIR}/arduino/library.properties.in
               ${arduino_stage}/library.properties @ONLY)
set(arduino_sources
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRS.h
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRS.cpp
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSRobust.h
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSRobust.cpp
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSCalibration.h
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSCalibration.cpp
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSMagFit.h
    ${PROJECT_SOURCE_DIR}/src/QuarvelAHRSMagFit.cpp)
set(arduino_files
    ${arduino_sources}
    ${CMAKE_CURRENT_LIST_DIR}/arduino/keywords.txt
    ${PROJECT_SOURCE_DIR}/examples/SelfTest/SelfTest.ino
    ${PROJECT_SOURCE_DIR}/examples/SensorLoop/SensorLoop.ino
    ${PROJECT_SOURCE_DIR}/examples/SensorStream/SensorStream.ino
    ${PROJECT_SOURCE_DIR}/examples/RobustLoop/RobustLoop.ino
    ${PROJECT_SOURCE_DIR}/examples/MagCalibration/MagCalibration.ino)
add_custom_command(
    OUTPUT ${arduino_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${arduino_stage}/QuarvelAHRS
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arduino_stage}/QuarvelAHRS/src
    COMMAND ${CMAKE_COMMAND} -E copy ${arduino_stage}/library.properties
            ${CMAKE_CURRENT_LIST_DIR}/arduino/keywords.txt ${arduino_stage}/QuarvelAHRS
    COMMAND ${CMAKE_COMMAND} -E copy ${arduino_sources} ${arduino_stage}/QuarvelAHRS/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/examples
            ${arduino_stage}/QuarvelAHRS/examples
    COMMAND ${CMAKE_COMMAND} -E chdir ${arduino_stage}
            ${CMAKE_COMMAND} -E tar cf ${arduino_zip} --format=zip QuarvelAHRS
    DEPENDS ${arduino_files} ${arduino_stage}/library.properties
    COMMENT "Arduino library ${arduino_zip}")
add_custom_target(arduino-library DEPENDS ${arduino_zip})
