# Every outside library, found once; packages link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
# Time zones of the statistics (Debian's build reads the system's zoneinfo).
find_package(date REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(PROTOC protoc REQUIRED)
# A stock gRPC C++ server, only as the RPC benchmark's peer (tools/rpcbench).
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
# libnest2d (header-only) through its package's CMake configuration, which names its
# back-ends (Clipper, NLopt, std threads): only for the nesting comparison bench. That
# configuration checks clipper_FOUND after a find module that sets only CLIPPER_FOUND,
# so the module's own answer is checked here instead.
set(clipper_FOUND TRUE)
find_package(Libnest2D REQUIRED)
if(NOT CLIPPER_FOUND)
  message(FATAL_ERROR "libnest2d needs Clipper (libpolyclipping-dev)")
endif()

# Tests only: exact rational arithmetic to check the geometric predicates (gmpxx), and
# OCCT to check the curves and surfaces of the STEP reader point by point.
pkg_check_modules(GMPXX REQUIRED IMPORTED_TARGET gmpxx gmp)
# OCCT's own CMake package sets compile definitions on every target, so only its
# headers and the few libraries the check needs are taken.
find_path(OCCT_INCLUDE_DIR Standard.hxx PATH_SUFFIXES opencascade REQUIRED)
add_library(tarvo_occt INTERFACE)
target_include_directories(tarvo_occt SYSTEM INTERFACE ${OCCT_INCLUDE_DIR})
# Modelling, Boolean operations, fillets and the STEP writer and reader make the test
# files and the comparison benchmark; BRepMesh is the tessellator measured against.
foreach(lib TKernel TKMath TKG2d TKG3d TKGeomBase TKBRep TKGeomAlgo TKTopAlgo TKPrim TKBO TKBool TKFillet
    TKShHealing TKMesh TKXSBase TKSTEPBase TKSTEPAttr TKSTEP209 TKSTEP)
  find_library(OCCT_${lib} ${lib} REQUIRED)
  target_link_libraries(tarvo_occt INTERFACE ${OCCT_${lib}})
endforeach()
