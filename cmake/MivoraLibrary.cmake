# mivora_library(<target> <folder> [LINKS <targets>...])
#
# One static library per source folder. Sources include headers by their
# folder ("audio/channel.h"), and a target can only find the folders of the
# libraries it links: each library's folder is reachable through an include
# root of its own (a build-tree link named like the folder), handed only to
# the library itself and to those that link it directly. Links are PRIVATE,
# so nothing leaks upwards: an include that points up or sideways does not
# compile.
function(mivora_library target folder)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS})
endfunction()
