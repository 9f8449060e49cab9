# Install rules: headers, library, CMake package (QuarvelAHRS::QuarvelAHRS), pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS QuarvelAHRS EXPORT QuarvelAHRSTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QuarvelAHRS)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QuarvelAHRS)
install(EXPORT QuarvelAHRSTargets NAMESPACE QuarvelAHRS:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuarvelAHRSConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRSConfig.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRSConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRSConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRSConfigVersion.cmake
        DESTINATION ${config_dir})

# pkg-config: the library needs libm (the conversions) and nothing of the C++ runtime.
configure_file(${CMAKE_CURRENT_LIST_DIR}/QuarvelAHRS.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRS.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/QuarvelAHRS.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
