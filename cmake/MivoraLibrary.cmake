# mivora_library(<target> <folder> [UNDER <prefix>] [LINKS <targets>...])
#
# One static library per source folder. Sources include headers by their
# folder ("audio/channel.h"); the shared libraries of libs/ are named with
# their prefix ("libs/seams/nv12_frame.h", UNDER libs), so an include says
# whether it reaches a lib or an engine folder. And a target can only find the folders of the
# libraries it links: each library's folder is reachable through an include
# root of its own (a build-tree link named like the folder), handed only to
# the library itself and to those that link it directly. Links are PRIVATE,
# so nothing leaks upwards: an include that points up or sideways does not
# compile.
function(mivora_library target folder)
  cmake_parse_arguments(ARG "" "UNDER" "LINKS" ${ARGN})
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  set(link ${root}/${name})
  if(ARG_UNDER)
    set(link ${root}/${ARG_UNDER}/${name})
  endif()
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${folder} ${link} SYMBOLIC)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  target_link_libraries(${target} PRIVATE ${ARG_LINKS})
endfunction()
