# The library's folders are its layers. Each folder under src/ declares itself in its own
# CMakeLists.txt with qv_layer(<folder> [USES <lower folders>...] [PRIVATE_LIBS <libs>...]):
# a static library qv_<folder> that links only the folders it may use. At build time every
# source and header of the folder is scanned, and an #include "<folder>/..." that names a folder
# outside USES (and not the folder itself) fails the build (test Layers.UpwardIncludeFails).
set(QV_LAYERS "" CACHE INTERNAL "")
set(QV_LAYER_CHECK "${CMAKE_CURRENT_LIST_DIR}/qvLayerCheck.cmake")

function(qv_layer name)
  cmake_parse_arguments(L "" "" "USES;PRIVATE_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB hdrs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  if(NOT srcs)
    message(FATAL_ERROR "src/${name} declares a layer but has no sources")
  endif()
  set(target qv_${name})
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.layer-ok")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DLAYER=${name}" "-DUSES=${L_USES}" "-DSTAMP=${stamp}"
            "-DFILES=${srcs};${hdrs}" -P "${QV_LAYER_CHECK}"
    DEPENDS ${srcs} ${hdrs} "${QV_LAYER_CHECK}"
    COMMENT "Checking the includes of src/${name}" VERBATIM)
  add_custom_target(${target}_layer_check DEPENDS "${stamp}")
  add_library(${target} STATIC ${srcs} ${hdrs})
  add_library(qv::${name} ALIAS ${target})
  add_dependencies(${target} ${target}_layer_check)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qv>)
  # Only what the headers open with QV_API is exported from the shared library.
  target_compile_options(${target} PRIVATE ${QV_WARNINGS} -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  foreach(u ${L_USES})
    target_link_libraries(${target} PUBLIC qv_${u})
  endforeach()
  if(L_PRIVATE_LIBS)
    target_link_libraries(${target} PRIVATE ${L_PRIVATE_LIBS})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME qv_${name})
  set(QV_LAYERS ${QV_LAYERS} ${name} CACHE INTERNAL "")
endfunction()
