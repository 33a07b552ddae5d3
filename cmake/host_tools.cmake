# The build-time tools of a cross build, made for the build machine as a separate project (the
# cross compiler's programs would not run here). Sets VARN_ICON_RENDER (the program) and
# VARN_ICON_RENDER_TARGET (the target a rule that runs it depends on), as icons/ does natively.
include(ExternalProject)
set(_varn_host_dir ${CMAKE_BINARY_DIR}/host-tools)
ExternalProject_Add(varn_host_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/icons
  BINARY_DIR ${_varn_host_dir}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${_varn_host_dir}/varn-icon-render)
set(VARN_ICON_RENDER ${_varn_host_dir}/varn-icon-render)
set(VARN_ICON_RENDER_TARGET varn_host_tools)
