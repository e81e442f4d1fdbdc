# `cmake --install` lays out the layers' headers, their static libraries and
# a CMake package: a consumer calls find_package(tarvik CONFIG REQUIRED) and
# links tarvik::tarvik (or tarvik::base, tarvik::websocket alone).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)

install(TARGETS tarvik_metrics tarvik_base tarvik_websocket tarvik tarvik_boost_describe
  EXPORT tarvikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(dir metrics tarvik websocket)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()

install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${TARVIK_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvikConfig.cmake INSTALL_DESTINATION ${TARVIK_INSTALL_CMAKEDIR})
install(FILES ${PROJECT_BINARY_DIR}/tarvikConfig.cmake DESTINATION ${TARVIK_INSTALL_CMAKEDIR})
