# OpenVDB from the system packages, linked directly (the packaged CMake module needs
# Boost components that are not installed): the `vlx_openvdb` interface target.
find_path(VLX_OPENVDB_INCLUDE_DIR openvdb/openvdb.h REQUIRED)
find_library(VLX_OPENVDB_LIBRARY openvdb REQUIRED)
find_package(Imath CONFIG REQUIRED)
find_package(TBB REQUIRED)

add_library(vlx_openvdb INTERFACE)
target_include_directories(vlx_openvdb SYSTEM INTERFACE ${VLX_OPENVDB_INCLUDE_DIR})
target_link_libraries(vlx_openvdb INTERFACE ${VLX_OPENVDB_LIBRARY} Imath::Imath TBB::tbb)
